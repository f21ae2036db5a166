// The conversion job through the scripted GUI services, writing real files.
#include "job/save.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "convert/dos_file.h"
#include "job_fixture.h"
#include "picture/datatypes.h"

namespace job {
namespace {

// Drives save() with conversion window settings and compares what the user is shown with what
// lands on disk. The fixture's pic is the source and also keeps the scaled bitmap, so state
// carries over from one save to the next within a test. Answers to requesters have to be queued in
// scripted_->answers before the call; afterwards calls holds the recorded text and requesters
// those that opened. last_save_outcome() and last_save_message() speak of the latest save. The
// tests run from a missing path through writing, overwriting and failures to reuse of the scaled
// bitmap and German texts.
const std::string kFinished = "OpenRequester(1, \"Finished\", \"_Ok\") -> 0";
// A recorded call reads as image number, body, gadgets and, after the arrow, the answer. Comparing
// the whole calls list with one such string also proves that no other requester was asked for.
const std::string kNoPath = "OpenRequester(3, \"No save path\", \"_Ok\") -> 0";
// The question names the file it is about.
std::string overwrite_question(const std::string& file, int answer) {
  // The doubled backslash is deliberate: the recorded call spells a line break as a backslash and
  // an n, while Requester::body holds a real newline. Answer 1 stands for _Yes and 0 for _No.
  return "OpenRequester(4, \"" + file +
         " already exists.\\nShould I overwrite the current file?\", \"_Yes|_No\") -> " +
         std::to_string(answer);
}

// The colour of the first cell of an HTML file.
uint32_t first_html_cell(const std::string& html) {
  // The search starts at offset 83, so a match that begins earlier is passed over. The pattern is
  // 10 characters long, which puts the six hex digits at at + 10.
  const std::size_t at = html.find("bgcolor=\"#", 83);
  // Six hex digits reach 0xFFFFFF at most, so this value cannot be mistaken for a cell's colour.
  if (at == std::string::npos) return 0xFFFFFFFF;
  return static_cast<uint32_t>(std::stoul(html.substr(at + 10, 6), nullptr, 16));
}

// Exact byte count of the HTML writer's output: 105 fixed bytes, 10 for a row and 49 for a cell.
// For 20 x 15 that is 105 + 15 * (10 + 980) = 14955. A change to the writer's markup has to be
// followed here.
std::size_t html_size(uint32_t w, uint32_t h) { return 105 + h * (10 + 49 * w); }

using SaveJob = JobTest;

// The cached bitmap is 7 x 5 while the request is for the source size, so a job that went on to
// scale before looking at the path would replace it. The raw pointer only serves to compare
// identity; pic.scaled owns the bitmap.
TEST_F(SaveJob, EmptyPathShowsOnlyNoSavePath) {
  BitMapPtr cached = rgb_picture(7, 5);
  const BitMap* kept = cached.get();
  pic.scaled = std::move(cached);
  pic.scaled_width = 7;
  pic.scaled_height = 5;
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), "");
  EXPECT_EQ(scripted_->calls, std::vector<std::string>{kNoPath});
  EXPECT_EQ(pic.scaled.get(), kept);
  EXPECT_EQ(pic.scaled_width, 7);
  EXPECT_EQ(last_save_outcome(), SaveOutcome::NoPath);
  EXPECT_EQ(last_save_message(), "No save path");
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), nullptr);
  // A null path is treated like an empty one. The record was not cleared in between, so 2 means
  // one requester for each call.
  EXPECT_EQ(scripted_->calls.size(), 2u);
}

struct FormatCase {
  PictureFormat format;
  // Serves as file name and, without its first four characters, as the test's suffix: "out.iff"
  // gives "iff".
  const char* name;
};

class EveryFormat : public SaveJob, public ::testing::WithParamInterface<FormatCase> {};

// A new destination is written without a question and the job ends in "Finished"; the file
// holds the picture, read back by a decoder we did not write the file with.
TEST_P(EveryFormat, NewDestinationIsWrittenAndFinished) {
  const FormatCase& c = GetParam();
  const std::string out = path(c.name);
  save(window_settings(c.format, 90, 0, kWidth, kHeight), out.c_str());
  // The list must hold this one entry, so an overwrite question before it would fail the test too.
  EXPECT_EQ(scripted_->calls, std::vector<std::string>{kFinished});
  EXPECT_EQ(last_save_outcome(), SaveOutcome::Written);
  EXPECT_EQ(last_save_message(), "Finished");
  ASSERT_TRUE(std::filesystem::exists(out));
  // HTML is checked by its exact length and first cell instead of going through the picture
  // decoder.
  if (c.format == PictureFormat::HTML) {
    const std::string html = read_file(out);
    EXPECT_EQ(html.size(), html_size(kWidth, kHeight));
    EXPECT_EQ(first_html_cell(html), rgb_at(0, 0));
    return;
  }
  DecodedPicture decoded;
  std::string reason;
  ASSERT_TRUE(decode_picture(out.c_str(), &decoded, &reason)) << reason;
  EXPECT_EQ(decoded.width, kWidth);
  EXPECT_EQ(decoded.height, kHeight);
  // JPEG is lossy, so only its size is compared; the other formats must give back each pixel
  // exactly.
  if (c.format != PictureFormat::JPEG) {
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        // ASSERT leaves the test at the first wrong pixel, which keeps a broken writer from
        // reporting every one of them.
        ASSERT_EQ(pixel(decoded.bitmap.get(), x, y), rgb_at(x, y)) << x << "," << y;
      }
    }
  }
}

// A destination that cannot be made (its folder is missing) ends in an error requester that
// names the file and the file layer's reason, never in "Finished".
TEST_P(EveryFormat, WriteFailureIsReportedNotFinished) {
  const FormatCase& c = GetParam();
  const std::string out = path("missing-folder/") + c.name;
  save(window_settings(c.format, 90, 0, kWidth, kHeight), out.c_str());
  ASSERT_EQ(scripted_->requesters.size(), 1u);
  const Requester& r = scripted_->requesters[0];
  EXPECT_EQ(r.image, REQIMAGE_ERROR);
  EXPECT_EQ(r.gadgets, "_Ok");
  EXPECT_EQ(r.title, "Picarello");
  const std::string head = "Cannot write " + out + ":\n";
  // rfind with position 0 can match only at the start, so this is a prefix test. It has to be an
  // ASSERT because the substr below relies on the body being at least as long as head.
  ASSERT_EQ(r.body.rfind(head, 0), 0u) << r.body;
  const std::string reason = r.body.substr(head.size());
  EXPECT_FALSE(reason.empty());
  // The text for code 0 here would mean that the error code got lost between the file layer and
  // the requester.
  EXPECT_NE(reason, dos_error_text(0));
  EXPECT_EQ(last_save_outcome(), SaveOutcome::WriteFailed);
  // The requester's reason starts as a line does; the message keeps it as the command line
  // prints it, after a colon.
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(reason[0]))) << reason;
  ASSERT_EQ(last_save_message().rfind(head, 0), 0u);
  EXPECT_EQ(capitalised(last_save_message().substr(head.size())), reason);
  EXPECT_FALSE(std::isupper(static_cast<unsigned char>(last_save_message()[head.size()])));
  // The job must not create the missing folder to make the write succeed.
  EXPECT_FALSE(std::filesystem::exists(path("missing-folder")));
}

// A JPEG side beyond what the format holds is said in those words, and nothing is written.
TEST_F(SaveJob, JpegSideBeyondTheFormatIsNamed) {
  // One pixel more than the 65500 the message names. The request repeats the source size, so no
  // reduction brings the side back under the limit before the JPEG writer sees it.
  pic.bitmap = rgb_picture(65501, 1);
  pic.width = 65501;
  pic.height = 1;
  const std::string out = path("wide.jpg");
  save(window_settings(PictureFormat::JPEG, 90, 0, 65501, 1), out.c_str());
  ASSERT_EQ(scripted_->requesters.size(), 1u);
  EXPECT_EQ(scripted_->requesters[0].body,
            "Cannot write " + out + ":\nJPEG cannot hold more than 65500 pixels per side");
  EXPECT_EQ(last_save_outcome(), SaveOutcome::WriteFailed);
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The suffix lambda drops "out." because googletest allows no dot in a test name. Suffixes must
// also be unique, so a further case needs a different extension.
INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat,
                         ::testing::Values(FormatCase{PictureFormat::IFF, "out.iff"},
                                           FormatCase{PictureFormat::JPEG, "out.jpg"},
                                           FormatCase{PictureFormat::PNG, "out.png"},
                                           FormatCase{PictureFormat::HTML, "out.html"}),
                         [](const auto& info) { return std::string(info.param.name).substr(4); });

// Quality and smoothing reach the JPEG writer: each changes the file.
TEST_F(SaveJob, JpegQualityAndSmoothingReachTheWriter) {
  // The three files share one source and one size, which leaves the settings as the only
  // difference. q95 and q95s100 have the same quality, so what sets them apart is smoothing alone.
  pic.bitmap = rgb_picture(kWidth, kHeight);
  auto jpeg = [&](const char* name, int32_t quality, int32_t smoothing) {
    const std::string out = path(name);
    save(window_settings(PictureFormat::JPEG, quality, smoothing, kWidth, kHeight),
         out.c_str());
    // EXPECT rather than ASSERT: a failing ASSERT returns nothing, which does not compile in a
    // lambda that returns a string.
    EXPECT_EQ(last_save_outcome(), SaveOutcome::Written);
    return read_file(out);
  };
  const std::string low = jpeg("q5.jpg", 5, 0);
  const std::string high = jpeg("q95.jpg", 95, 0);
  const std::string smooth = jpeg("q95s100.jpg", 95, 100);
  EXPECT_LT(low.size(), high.size());
  EXPECT_NE(smooth, high);
}

// The IFF files of the job are read by decoders we did not write: netpbm's ilbmtoppm for the
// 24-plane copy at the source size, ffmpeg for the 32-plane result of a scaling kernel.
TEST_F(SaveJob, IffIsReadByNetpbmAndFfmpeg) {
  // The shell's exit status is nonzero when either tool is missing; the test is then skipped
  // instead of failed.
  if (std::system("command -v ilbmtoppm >/dev/null && command -v ffmpeg >/dev/null") != 0) {
    GTEST_SKIP() << "ilbmtoppm or ffmpeg missing";
  }
  const std::string copy = path("copy.iff");
  save(window_settings(PictureFormat::IFF, 80, 0, kWidth, kHeight), copy.c_str());
  const std::string ppm = path("copy.ppm");
  ASSERT_EQ(std::system(("ilbmtoppm '" + copy + "' > '" + ppm + "' 2>/dev/null").c_str()), 0);
  const std::string pnm = read_file(ppm);
  const std::string header = "P6\n40 30\n255\n";
  ASSERT_EQ(pnm.rfind(header, 0), 0u);
  // Three bytes per pixel follow the header: 40 * 30 * 3 = 3600. The length is asserted first
  // because the reads below index up to the last byte.
  ASSERT_EQ(pnm.size(), header.size() + kWidth * kHeight * 3);
  // char may be signed, so a byte such as 0xC8 has to pass through uint8_t before it is widened,
  // or its sign bits would spoil the packed colour.
  const auto at = [&](std::size_t i) { return static_cast<uint8_t>(pnm[header.size() + i]); };
  const std::size_t last = (kWidth * kHeight - 1) * 3;
  EXPECT_EQ(uint32_t{at(last)} << 16 | uint32_t{at(last + 1)} << 8 | at(last + 2),
            rgb_at(kWidth - 1, kHeight - 1));

  const std::string scaled = path("scaled.iff");
  // Half the source size in both directions, so the picture passes through a scaling kernel and is
  // no plain copy.
  save(window_settings(PictureFormat::IFF, 80, 0, 20, 15), scaled.c_str());
  const std::string raw = path("scaled.rgb");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -i '" + scaled +
                         "' -f rawvideo -pix_fmt rgb24 '" + raw + "' 2>/dev/null")
                            .c_str()),
            0);
  // Only the amount of data is checked, 20 * 15 * 3 = 900 bytes: ffmpeg must accept the file and
  // find the right size in it.
  EXPECT_EQ(read_file(raw).size(), 20u * 15u * 3u);
}

// Declining has to end the job before any work: the question is the sole recorded call, the old
// bytes stay and no "Finished" follows.
TEST_F(SaveJob, ExistingFileAnsweredNoIsLeftUntouched) {
  const std::string out = path("keep.png");
  write_file(out, "precious");
  scripted_->answers = {0};
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), out.c_str());
  EXPECT_EQ(scripted_->calls, std::vector<std::string>{overwrite_question(out, 0)});
  EXPECT_EQ(read_file(out), "precious");
  EXPECT_EQ(pic.scaled, nullptr);  // no scaling either
  EXPECT_EQ(last_save_outcome(), SaveOutcome::Declined);
}

// An answer of nullopt plays a requester that could not be opened. The attempt is recorded in
// calls but adds nothing to requesters, and the job must take the missing answer as a No, since
// overwriting without consent would lose the file.
TEST_F(SaveJob, ExistingFileWithoutAQuestionRequesterIsLeftUntouched) {
  const std::string out = path("keep.png");
  write_file(out, "precious");
  scripted_->answers = {std::nullopt};
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), out.c_str());
  EXPECT_EQ(scripted_->requesters.size(), 0u);
  EXPECT_EQ(scripted_->calls.size(), 1u);
  EXPECT_EQ(read_file(out), "precious");
  EXPECT_EQ(last_save_outcome(), SaveOutcome::Declined);
}

// The exact length afterwards, 105 + 30 * (10 + 49 * 40) = 59205 bytes, shows that the three old
// bytes were replaced and not added to. The recorded order also matters: the question comes before
// "Finished".
TEST_F(SaveJob, ExistingFileAnsweredYesIsReplaced) {
  const std::string out = path("old.html");
  write_file(out, "old");
  scripted_->answers = {1};
  save(window_settings(PictureFormat::HTML, 80, 0, kWidth, kHeight), out.c_str());
  EXPECT_EQ(scripted_->calls, (std::vector<std::string>{overwrite_question(out, 1), kFinished}));
  EXPECT_EQ(read_file(out).size(), html_size(kWidth, kHeight));
}

// An existing file that cannot be read still exists: it must bring the question.
TEST_F(SaveJob, ExistingUnreadableFileStillBringsTheQuestion) {
  const std::string out = path("locked.png");
  write_file(out, "locked");
  ASSERT_EQ(chmod(out.c_str(), 0), 0);
  scripted_->answers = {0};
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), out.c_str());
  EXPECT_EQ(scripted_->calls, std::vector<std::string>{overwrite_question(out, 0)});
  // Read permission has to come back before read_file can compare the contents.
  chmod(out.c_str(), 0600);
  EXPECT_EQ(read_file(out), "locked");
}

// check_file returns 0 when something has the name and 1 when nothing does. Contents and
// permissions do not count, so the file with mode 0 is found as well.
TEST_F(SaveJob, CheckFileAsksWhetherAnythingStandsUnderTheName) {
  const std::string file = path("file");
  write_file(file, "x");
  chmod(file.c_str(), 0);
  // The link's target does not exist, yet the link itself occupies the name. A check that followed
  // links would call the name free.
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  EXPECT_EQ(check_file(file.c_str()), 0);
  EXPECT_EQ(check_file(path("dangling").c_str()), 0);
  EXPECT_EQ(check_file(dir_.c_str()), 0);
  EXPECT_EQ(check_file(path("absent").c_str()), 1);
  // Without a name there is nothing to find, so empty and null both give 1 like an absent file.
  EXPECT_EQ(check_file(""), 1);
  EXPECT_EQ(check_file(nullptr), 1);
}

// The folder is tried directly and through a link; in both cases the message names the path as it
// was given, not the link's target.
TEST_F(SaveJob, AFolderAsDestinationIsRefusedByNameBeforeAnyQuestion) {
  const std::string link = path("to-folder");
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  for (const std::string& folder : {dir_.string(), link}) {
    scripted_->clear_record();
    // A Yes is waiting, so if the overwrite question were asked it would be answered and show up
    // as an extra requester in the count below.
    scripted_->answers = {1};
    save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), folder.c_str());
    ASSERT_EQ(scripted_->requesters.size(), 1u) << folder;
    EXPECT_EQ(scripted_->requesters[0].image, REQIMAGE_ERROR);
    EXPECT_EQ(scripted_->requesters[0].body, folder + " is a folder");
    EXPECT_EQ(last_save_outcome(), SaveOutcome::WriteFailed);
    EXPECT_EQ(pic.scaled, nullptr);  // nothing was scaled for it
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
}

// 8 and 65535 are the two ends of the range without a writer. The requester still says "Finished";
// only the outcome NoWriter tells that no file was made, so a caller must look at the outcome.
TEST_F(SaveJob, FormatEightOrMoreWritesNothingAndStillFinishes) {
  for (uint16_t format : {uint16_t{8}, uint16_t{65535}}) {
    scripted_->clear_record();
    const std::string out = path("none");
    save(window_settings(static_cast<PictureFormat>(format), 80, 0, kWidth, kHeight),
         out.c_str());
    EXPECT_EQ(scripted_->calls, std::vector<std::string>{kFinished}) << format;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(last_save_outcome(), SaveOutcome::NoWriter);
  }
}

// width and height are the requested box. with_source false takes the bitmap away before the save,
// and body is the text as the call record spells it, with an escaped line break.
struct ScaleFailure {
  int32_t width, height;
  bool with_source;
  const char* body;
};

// googletest finds this by argument lookup and prints a failing case as "40x30 without source"
// instead of a dump of its bytes.
void PrintTo(const ScaleFailure& c, std::ostream* os) {
  *os << c.width << "x" << c.height << (c.with_source ? "" : " without source");
}

class ScaleFailures : public SaveJob, public ::testing::WithParamInterface<ScaleFailure> {};

TEST_P(ScaleFailures, AreReportedAndWriteNothing) {
  const ScaleFailure& c = GetParam();
  if (!c.with_source) pic.bitmap.reset();
  const std::string out = path("out.png");
  save(window_settings(PictureFormat::PNG, 80, 0, c.width, c.height), out.c_str());
  const std::string expected = std::string("OpenRequester(3, \"") + c.body + "\", \"_Ok\") -> 0";
  EXPECT_EQ(scripted_->calls, std::vector<std::string>{expected});
  EXPECT_FALSE(std::filesystem::exists(out));
  // A failed scaling must leave the cache empty; a leftover bitmap could be taken for a result by
  // the next save.
  EXPECT_EQ(pic.scaled, nullptr);
  EXPECT_EQ(last_save_outcome(), SaveOutcome::ScaleFailed);

  // The next conversion tries again, since nothing was cached.
  if (!c.with_source) pic.bitmap = rgb_picture(kWidth, kHeight);
  // The first failure is dropped from the record so that the retry can be compared with a lone
  // "Finished".
  scripted_->clear_record();
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), out.c_str());
  EXPECT_EQ(scripted_->calls, std::vector<std::string>{kFinished});
}

// Fitting follows the 40 x 30 source and cuts fractions: width 1 gives 1 * 30 / 40 = 0.75, so
// height 0, and width 99999 gives 74999.25, so 74999. The first line of a message names the
// requested box, the second the fitted size.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleFailures,
    ::testing::Values(
        ScaleFailure{0, 30, true,
                     "Cannot scale the picture to 0 x 30 pixels:\\nThe size comes out as 0 x 30 "
                     "pixels"},
        ScaleFailure{40, -1, true,
                     "Cannot scale the picture to 40 x -1 pixels:\\nThe size comes out as 40 x "
                     "-1 pixels"},
        // A box so narrow that the fitted height is 0: the fitted size is the one named.
        ScaleFailure{1, 99999, true,
                     "Cannot scale the picture to 1 x 99999 pixels:\\nThe size comes out as 1 x "
                     "0 pixels"},
        // 99999 x 74999 pixels of 4 bytes: beyond what one bitmap may hold.
        ScaleFailure{99999, 99999, true,
                     "Cannot scale the picture to 99999 x 99999 pixels:\\nThere is not enough "
                     "memory"},
        ScaleFailure{40, 30, false,
                     "Cannot scale the picture to 40 x 30 pixels:\\nNo picture is loaded"}));

// The file layer's codes become plain words that name the folder or file at fault.
TEST_F(SaveJob, WriteFailureReasonsNameWhatIsWrongInPlainWords) {
  // A plain file and an empty folder are set up because the reason depends on what is found on
  // disk as well as on the code.
  write_file(path("plain"), "a file where a folder should be");
  const std::string locked = path("locked");
  std::filesystem::create_directory(locked);
  struct Case {
    int32_t code;
    std::string destination;
    std::string reason;
  };
  // In the first case both gone and gone/deeper are missing and the outermost is named.
  // ERROR_WRITE_PROTECTED names the destination itself if it exists and otherwise its folder,
  // hence the two rows for that code.
  const Case cases[] = {
      {ERROR_OBJECT_NOT_FOUND, path("gone/deeper/x.png"),
       "the folder " + path("gone") + " does not exist"},
      {ERROR_DIR_NOT_FOUND, path("plain/x.png"), path("plain") + " is not a folder"},
      {ERROR_WRITE_PROTECTED, locked + "/new.png", "you may not write to " + locked},
      {ERROR_WRITE_PROTECTED, path("plain"), "you may not write to " + path("plain")},
      {ERROR_DISK_FULL, path("x.png"), "the disk is full"},
      {ERROR_NO_FREE_STORE, path("x.png"), "there is not enough memory"},
      {ERROR_SEEK_ERROR, path("x.png"), dos_error_text(ERROR_SEEK_ERROR)},
  };
  // The codes are handed in directly, so a full disk or lack of memory need not be brought about.
  for (const Case& c : cases) {
    EXPECT_EQ(write_failure_reason(c.code, c.destination.c_str()), c.reason) << c.destination;
  }
}

// The cache: a mark painted into pic.scaled after a conversion shows up in the next file only
// when that conversion reused the bitmap.
class Cache : public SaveJob {
 protected:
  // Must differ from the colour the first cell gets by scaling, or reuse could not be told from a
  // new bitmap.
  static constexpr uint32_t kMark = 0x123456;
  // Paints the top left pixel, the one first_html_cell() reads back. The cached bitmap can be
  // 32-bit, where the colour is one native word with alpha 0, or 24-bit, where it is three bytes
  // in the order red, green, blue.
  void mark_cache() {
    ASSERT_NE(pic.scaled, nullptr);
    BitMap* bm = pic.scaled.get();
    uint8_t* p = bm->row(0);
    if (bm->format == PixelFormat::A8R8G8B8) {
      const uint32_t word = kMark;
      std::memcpy(p, &word, 4);
    } else {
      p[0] = 0x12;
      p[1] = 0x34;
      p[2] = 0x56;
    }
  }
  uint32_t convert_html(int32_t w, int32_t h, const char* name = "c.html") {
    const std::string out = path(name);
    // Removing the previous file keeps the overwrite question away, so these tests need no
    // scripted answers.
    std::filesystem::remove(out);
    save(window_settings(PictureFormat::HTML, 80, 0, w, h), out.c_str());
    return first_html_cell(read_file(out));
  }
};

// 20 x 15 has the source's 4:3 shape, so the fitted size equals the request. The first check shows
// that the mark is not a colour scaling yields by itself; the last shows that the second save used
// the painted bitmap.
TEST_F(Cache, SameProportionalSizeIsScaledOnlyOnce) {
  EXPECT_NE(convert_html(20, 15), kMark);
  EXPECT_EQ(pic.scaled_width, 20);
  EXPECT_EQ(pic.scaled_height, 15);
  mark_cache();
  EXPECT_EQ(convert_html(20, 15), kMark);
}

TEST_F(Cache, DifferentProportionsAreRescaledEveryTime) {
  convert_html(20, 20);
  // The driver fitted the request to the source's 4:3 and recorded what it made.
  EXPECT_EQ(pic.scaled_width, 20);
  EXPECT_EQ(pic.scaled_height, 15);
  mark_cache();
  // The request is still 20 x 20 while the recorded size is 20 x 15, so they do not match and the
  // mark is gone.
  EXPECT_NE(convert_html(20, 20), kMark);
  EXPECT_EQ(read_file(path("c.html")).size(), html_size(20, 15));
}

TEST_F(Cache, AnotherSizeIsRescaled) {
  convert_html(20, 15);
  mark_cache();
  EXPECT_NE(convert_html(8, 6), kMark);
  EXPECT_EQ(pic.scaled_width, 8);
  EXPECT_EQ(pic.scaled_height, 6);
}

// The cache goes by size, not by format: a bitmap scaled for HTML is written as PNG unchanged. PNG
// is lossless, so the mark can be compared exactly.
TEST_F(Cache, AnotherFormatWritesTheVeryBitmap) {
  convert_html(20, 15);
  mark_cache();
  const std::string png = path("c.png");
  save(window_settings(PictureFormat::PNG, 80, 0, 20, 15), png.c_str());
  DecodedPicture decoded;
  std::string reason;
  ASSERT_TRUE(decode_picture(png.c_str(), &decoded, &reason)) << reason;
  EXPECT_EQ(pixel(decoded.bitmap.get(), 0, 0), kMark);
}

// scaled_width and scaled_height still say 20 x 15 after the reset. The recorded size alone must
// therefore not count as a hit; the bitmap has to be there too.
TEST_F(Cache, AnEmptiedCacheIsRescaledForAnUnchangedSize) {
  convert_html(20, 15);
  mark_cache();
  // What a quality change or a new source does.
  pic.scaled.reset();
  EXPECT_NE(convert_html(20, 15), kMark);
}

TEST_F(Cache, TheSourceSizeIsAnExactCopy) {
  convert_html(kWidth, kHeight);
  ASSERT_NE(pic.scaled, nullptr);
  EXPECT_EQ(pic.scaled->width, kWidth);
  EXPECT_EQ(pixel(pic.scaled.get(), kWidth - 1, kHeight - 1), rgb_at(kWidth - 1, kHeight - 1));
}

class GermanJob : public SaveJob {
 protected:
  void SetUp() override {
    SaveJob::SetUp();
    // These three take precedence over LANG when the message language is chosen, so a value left
    // in the environment would defeat the setting below.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
    setenv("LANG", "de_DE.UTF-8", 1);
    // Has to follow the environment changes, since they select the catalog. If none is found, the
    // ASSERT stops the test here instead of letting it compare German with built-in texts.
    load_strings();
    ASSERT_NE(cat, nullptr);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so LANG must not stay German for tests that
    // run later.
    unsetenv("LANG");
    SaveJob::TearDown();
  }
};

TEST_F(GermanJob, RequestersSpeakTheCatalogsLanguage) {
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), "");
  const std::string out = path("de.png");
  write_file(out, "alt");
  // One answer is enough: of the five saves, only the one onto the existing de.png asks a
  // question.
  scripted_->answers = {1};
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), out.c_str());
  const std::string bad = path("fehlt/de.png");
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), bad.c_str());
  save(window_settings(PictureFormat::PNG, 80, 0, 0, 0), path("x.png").c_str());
  save(window_settings(PictureFormat::PNG, 80, 0, kWidth, kHeight), dir_.c_str());
  // Five saves give six requesters because the second shows both the question and "Fertig". The
  // order is no path, question, finished, missing folder, failed scaling, folder as destination.
  ASSERT_EQ(scripted_->requesters.size(), 6u);
  EXPECT_EQ(scripted_->requesters[0].body, "Kein Speicherpfad");
  EXPECT_EQ(scripted_->requesters[0].gadgets, "_Ok");
  EXPECT_EQ(scripted_->requesters[1].body,
            out + " gibt es schon.\nSoll die vorhandene Datei überschrieben werden?");
  EXPECT_EQ(scripted_->requesters[1].gadgets, "_Ja|_Nein");
  EXPECT_EQ(scripted_->requesters[2].body, "Fertig");
  // No AmigaDOS wording and no English: the reason names the missing folder in German.
  EXPECT_EQ(scripted_->requesters[3].body, bad + " kann nicht geschrieben werden:\nDen Ordner " +
                                               path("fehlt") + " gibt es nicht");
  EXPECT_EQ(scripted_->requesters[4].body,
            "Das Bild kann nicht auf 0 x 0 Pixel skaliert werden:\nDie Größe ergibt 0 x 0 Pixel");
  EXPECT_EQ(scripted_->requesters[5].body, dir_.string() + " ist ein Ordner");
}

}  // namespace
}  // namespace job
