/*
 * Checks the command line from raw arguments to planned work. Argument lists go through parse_cli,
 * which yields an action, an error text and the options. Those options then feed plan_jobs, which
 * pairs sources with output names, and requested_size, which turns the size options and a source's
 * dimensions into a target size. The cases are mostly tables, so a changed rule shows up as one
 * failing row labelled with its input. The tests share no state and can run in any order.
 */
#include "app/cli/cli_options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "convert/write_picture.h"

namespace {

// Lets a test write its arguments as a braced list; the vector is needed because parse_cli is
// given a container, not an initializer list.
CliParse parse(std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> list(args);
  return parse_cli(list);
}

TEST(CliOptions, DefaultsAreTheWindowsStartValues) {
  const CliParse p = parse({"in.png", "out.jpg"});
  ASSERT_EQ(p.action, CliAction::Convert) << p.error;
  EXPECT_EQ(p.options.sources, std::vector<std::string>{"in.png"});
  EXPECT_EQ(p.options.destination, "out.jpg");
  EXPECT_EQ(p.options.format, PictureFormat::JPEG);
  EXPECT_EQ(p.options.quality, 80);
  EXPECT_EQ(p.options.smoothing, 0);
  EXPECT_EQ(p.options.scale, ScaleQuality::Photos);
  EXPECT_FALSE(p.options.overwrite);
  // Width, height and percent must stay unset, not zero: a percent of 0 is a legal request giving
  // a 0 x 0 size, while no size option at all keeps the source size.
  EXPECT_FALSE(p.options.width || p.options.height || p.options.percent);
  EXPECT_FALSE(p.options.output_dir);
}

TEST(CliOptions, EveryOptionInShortAndLongForm) {
  const CliParse s = parse({"-f", "iff", "-W", "320", "-H", "200", "-q", "55", "-s", "7", "-Q",
                            "figures", "-y", "a", "b.png"});
  const CliParse l = parse({"--format", "iff", "--width=320", "--height", "200", "--quality=55",
                            "--smooth", "7", "--scale=figures", "--overwrite", "a", "b.png"});
  // Both spellings go through the same expectations, so short and long forms cannot drift apart.
  // The ASSERT leaves the whole test, so a failure in the short form hides the result of the long
  // one.
  for (const CliParse* p : {&s, &l}) {
    ASSERT_EQ(p->action, CliAction::Convert) << p->error;
    EXPECT_EQ(p->options.format, PictureFormat::IFF);  // -f wins over the extension
    EXPECT_EQ(p->options.width, 320);
    EXPECT_EQ(p->options.height, 200);
    EXPECT_EQ(p->options.quality, 55);
    EXPECT_EQ(p->options.smoothing, 7);
    EXPECT_EQ(p->options.scale, ScaleQuality::Figures);
    EXPECT_TRUE(p->options.overwrite);
  }
}

TEST(CliOptions, TheBatchOptionsInShortAndLongForm) {
  // In the cluster -nrj3, n and r are flags and j takes the rest of the word, 3, as its value. The
  // long list below reaches the same options through the prefixes --skip and --keep, and with a
  // capital X in the size.
  const CliParse s = parse({"-nrj3", "--skip-existing", "--fit", "800x600", "--keep-time", "-f",
                            "png", "a", "b", "--output-dir", "o"});
  const CliParse l = parse({"--dry-run", "--recursive", "--jobs=3", "--skip", "--fit=800X600",
                            "--keep", "--format=png", "a", "b", "--output-dir=o"});
  for (const CliParse* p : {&s, &l}) {
    ASSERT_EQ(p->action, CliAction::Convert) << p->error;
    EXPECT_TRUE(p->options.dry_run);
    EXPECT_TRUE(p->options.recursive);
    EXPECT_TRUE(p->options.skip_existing);
    EXPECT_TRUE(p->options.keep_time);
    EXPECT_EQ(p->options.jobs, 3u);
    EXPECT_EQ(p->options.fit_width, 800);
    EXPECT_EQ(p->options.fit_height, 600);
    // With --output-dir both operands are sources; without it the last operand would be taken as
    // the destination.
    EXPECT_EQ(p->options.sources, (std::vector<std::string>{"a", "b"}));
  }
  const CliParse d = parse({"a.png", "b.png"});
  EXPECT_EQ(d.options.jobs, 0u) << "one per core";

  // A lone dash is an operand, not an option. It has no extension to read a format from, so the
  // format is given with -f.
  const CliParse piped = parse({"-f", "jpeg", "-", "-"});
  ASSERT_EQ(piped.action, CliAction::Convert) << piped.error;
  EXPECT_EQ(piped.options.sources, std::vector<std::string>{"-"});
  EXPECT_EQ(piped.options.destination, "-");
}

TEST(CliOptions, ClustersAttachedValuesPrefixesAndOptionsAfterOperands) {
  // Options may stand between and after the operands. -yW320 is the flag y followed by W with the
  // attached value 320, and --ov is long enough to mean only --overwrite, whereas --o is
  // ambiguous.
  const CliParse p = parse({"a.png", "-yW320", "b.htm", "--ov", "-Qpoor"});
  ASSERT_EQ(p.action, CliAction::Convert) << p.error;
  EXPECT_TRUE(p.options.overwrite);
  EXPECT_EQ(p.options.width, 320);
  EXPECT_EQ(p.options.scale, ScaleQuality::Poor);
  EXPECT_EQ(p.options.format, PictureFormat::HTML);
  EXPECT_EQ(p.options.sources, std::vector<std::string>{"a.png"});
  EXPECT_EQ(p.options.destination, "b.htm");
}

TEST(CliOptions, DoubleDashEndsTheOptions) {
  const CliParse p = parse({"-p", "50", "--", "-odd.png", "-out.png"});
  ASSERT_EQ(p.action, CliAction::Convert) << p.error;
  EXPECT_EQ(p.options.percent, 50);
  EXPECT_EQ(p.options.sources, std::vector<std::string>{"-odd.png"});
  EXPECT_EQ(p.options.destination, "-out.png");
}

// Arguments are read left to right and the first decisive one ends the matter: -h before --bogus
// gives help, --bogus before -h gives the error. A lone a.png before -V is no error either, so
// missing operands must be judged only after the options have been read.
TEST(CliOptions, HelpAndVersionWinOverWhatFollows) {
  EXPECT_EQ(parse({"--help"}).action, CliAction::Help);
  EXPECT_EQ(parse({"-h", "--bogus"}).action, CliAction::Help);
  EXPECT_EQ(parse({"a.png", "-V"}).action, CliAction::Version);
  EXPECT_EQ(parse({"--vers"}).action, CliAction::Version);
  // An error met before them is still an error.
  EXPECT_EQ(parse({"--bogus", "-h"}).action, CliAction::UsageError);
}

TEST(CliOptions, TheNumberRangesAreTheWindowFields) {
  struct Case {
    std::string_view option;
    std::string_view value;
    bool accepted;
  };
  // Both ends of the ranges and their neighbours: 1 to 99999 for width and height, 0 to 1000 for
  // percent, 0 to 100 for quality and smoothing. A value such as -3 must be consumed as the
  // option's value, not read as another option. Leading zeros and a plus sign are accepted, and a
  // number too long for any integer type must be reported as out of range, not wrap round.
  const Case cases[] = {
      {"-W", "1", true},       {"-W", "99999", true}, {"-W", "0", false},
      {"-W", "100000", false}, {"-H", "1", true},     {"-H", "99999", true},
      {"-H", "0", false},      {"-H", "-3", false},   {"-p", "0", true},
      {"-p", "1000", true},    {"-p", "1001", false}, {"-p", "-1", false},
      {"-q", "0", true},       {"-q", "100", true},   {"-q", "101", false},
      {"-s", "0", true},       {"-s", "100", true},   {"-s", "-1", false},
      {"-W", "007", true},     {"-W", "+5", true},    {"-W", "99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    const CliParse p = parse({c.option, c.value, "a.png", "b.png"});
    EXPECT_EQ(p.action == CliAction::Convert, c.accepted) << c.option << " " << c.value;
    if (!c.accepted) {
      EXPECT_NE(p.error.find("out of range"), std::string::npos) << p.error;
    }
  }
}

TEST(CliOptions, MalformedNumbersAreUsageErrors) {
  // These must fail as malformed, with a different message from the range error. The whole text
  // has to be an optional sign and decimal digits, so a valid start such as the 12 of 12px is not
  // enough, nor is a sign alone.
  for (std::string_view value : {"abc", "", "3.5", "1e3", "0x10", " 5", "5 ", "12px", "-", "+"}) {
    const CliParse p = parse({"--width", value, "a.png", "b.png"});
    EXPECT_EQ(p.action, CliAction::UsageError) << "'" << value << "'";
    EXPECT_NE(p.error.find("not a whole number"), std::string::npos) << p.error;
  }
}

TEST(CliOptions, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view says;
  };
  // Each row pairs arguments with a fragment of the message, so the wording around it may change.
  // A combination is refused in either order, percent before width or height before percent, and
  // --help=yes is an error although plain --help would win.
  const Case cases[] = {
      {{"--bogus", "a.png", "b.png"}, "unknown option '--bogus'"},
      {{"-x", "a.png", "b.png"}, "unknown option '-x'"},
      {{"--o", "a.png", "b.png"}, "ambiguous option '--o'"},
      {{"a.png", "b.png", "-W"}, "needs a value"},
      {{"a.png", "b.png", "--quality"}, "needs a value"},
      {{"--help=yes"}, "takes no value"},
      {{"-f", "gif", "a.png", "b.gif"}, "unknown format 'gif'"},
      {{"-Q", "best", "a.png", "b.png"}, "unknown scale quality 'best'"},
      {{"-p", "50", "-W", "10", "a.png", "b.png"}, "cannot be combined"},
      {{"-H", "10", "--percent=5", "a.png", "b.png"}, "cannot be combined"},
      {{"a.png", "b.bmp"}, "cannot tell the format from 'b.bmp'"},
      {{"a.png", "noextension"}, "cannot tell the format"},
      {{"a.png", "b.png", "--output-dir", "out"}, "--output-dir needs -f/--format"},
      {{"-f", "png", "--output-dir", "out"}, "no SOURCE given"},
      {{"-f", "png", "--output-dir=", "a.png"}, "directory name is empty"},
      {{}, "missing SOURCE and DESTINATION"},
      {{"a.png"}, "missing DESTINATION"},
      {{"a.png", "b.png", "c.png"}, "too many operands"},
  };
  for (const Case& c : cases) {
    const CliParse p = parse_cli(c.args);
    EXPECT_EQ(p.action, CliAction::UsageError) << c.says;
    EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
    // The message has to stay on a single line.
    EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
  }
}

TEST(CliOptions, FormatFromTheDestinationsExtension) {
  struct Case {
    std::string_view path;
    std::optional<PictureFormat> format;
  };
  using enum PictureFormat;
  // Only the text after the last dot of the last path component counts, in any letter case. So
  // a.png.txt is judged by txt, dir.png/a has no extension, and png without a dot is just a name.
  const Case cases[] = {
      {"a.iff", IFF},   {"a.ilbm", IFF},         {"a.lbm", IFF},
      {"a.jpg", JPEG},  {"a.jpeg", JPEG},        {"a.png", PNG},
      {"a.html", HTML}, {"a.htm", HTML},         {"dir/A.PNG", PNG},
      {"a.Jpeg", JPEG}, {"a.gif", std::nullopt}, {"a", std::nullopt},
      {"png", std::nullopt},   {"a.png.txt", std::nullopt}, {"dir.png/a", std::nullopt},
      {"a.webp", WEBP}, {"a.avif", AVIF},        {"a.jxl", JXL},
      {"a.tif", TIFF},  {"a.TIFF", TIFF},        {"a.jpx", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_from_extension(c.path), c.format) << c.path;
  }
}

TEST(CliOptions, FormatNamesOfDashF) {
  struct Case {
    std::string_view name;
    PictureFormat format;
  };
  using enum PictureFormat;
  for (const Case& c : {Case{"iff", IFF}, Case{"jpeg", JPEG}, Case{"jpg", JPEG}, Case{"png", PNG},
                        Case{"html", HTML}, Case{"PNG", PNG}, Case{"webp", WEBP},
                        Case{"avif", AVIF}, Case{"jxl", JXL}, Case{"tiff", TIFF},
                        Case{"tif", TIFF}}) {
    // The extension of b.out is unknown, so the format can come only from -f.
    const CliParse p = parse({"-f", c.name, "a.png", "b.out"});
    ASSERT_EQ(p.action, CliAction::Convert) << p.error;
    EXPECT_EQ(p.options.format, c.format) << c.name;
  }
}

TEST(CliOptions, OutputDirNamesEachOutputAfterItsSource) {
  // The source's directory is dropped and only its last extension is replaced: b.tar.gz becomes
  // b.tar.jpg, and c, having none, gains one. The slash ending out/ must not be doubled.
  const CliParse p = parse({"-f", "jpeg", "shots/a.png", "b.tar.gz", "c", "--output-dir", "out/"});
  ASSERT_EQ(p.action, CliAction::Convert) << p.error;
  const std::vector<ConversionJob> jobs = plan_jobs(p.options).jobs;
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].source, "shots/a.png");
  EXPECT_EQ(jobs[0].destination, "out/a.jpg");
  EXPECT_EQ(jobs[1].destination, "out/b.tar.jpg");
  EXPECT_EQ(jobs[2].destination, "out/c.jpg");
  for (const ConversionJob& job : jobs) {
    EXPECT_FALSE(job.clashes_with) << job.source;
  }

  struct Case {
    std::string_view format;
    std::string_view destination;
  };
  // The extension belongs to the format, not to the spelling given: tiff writes .tif, as jpeg
  // writes .jpg above.
  for (const Case& c : {Case{"iff", "d/x.iff"}, Case{"png", "d/x.png"}, Case{"html", "d/x.html"},
                        Case{"webp", "d/x.webp"}, Case{"avif", "d/x.avif"},
                        Case{"jxl", "d/x.jxl"}, Case{"tiff", "d/x.tif"}}) {
    const CliParse q = parse({"--output-dir", "d", "-f", c.format, "x.gif"});
    ASSERT_EQ(q.action, CliAction::Convert) << q.error;
    EXPECT_EQ(plan_jobs(q.options).jobs.at(0).destination, c.destination);
  }
}

TEST(CliOptions, TwoSourcesWithOneOutputNameClash) {
  // Three of the four sources map to out/pic.png. The first keeps the name and the later ones
  // report that first source, even the fourth, which is the same file as the first by another
  // path.
  const CliParse p = parse({"-f", "png", "--output-dir", "out", "a/pic.jpg", "b/pic.gif",
                            "other.png", "./a/../a/pic.jpg"});
  ASSERT_EQ(p.action, CliAction::Convert) << p.error;
  const std::vector<ConversionJob> jobs = plan_jobs(p.options).jobs;
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_FALSE(jobs[0].clashes_with);
  EXPECT_EQ(jobs[1].clashes_with, "a/pic.jpg");
  EXPECT_FALSE(jobs[2].clashes_with);
  EXPECT_EQ(jobs[3].clashes_with, "a/pic.jpg");
}

TEST(CliOptions, OneDestinationMakesOneJob) {
  const CliParse p = parse({"in.gif", "out.iff"});
  ASSERT_EQ(p.action, CliAction::Convert) << p.error;
  const std::vector<ConversionJob> jobs = plan_jobs(p.options).jobs;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].source, "in.gif");
  EXPECT_EQ(jobs[0].destination, "out.iff");
}

TEST(CliOptions, HelpDocumentsEveryOption) {
  const std::string help = usage_text();
  // The list is kept by hand, so a new option is checked only once it is added here.
  for (std::string_view word :
       {"--format", "--width", "--height", "--percent", "--quality", "--smooth", "--scale",
        "--overwrite", "--help", "--version", "--output-dir", "--dry-run", "--recursive",
        "--skip-existing", "--fit", "--keep-time", "--jobs", "Exit status", "99999", "1000",
        "130"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

}  // namespace

namespace {

// The requested size is what the window's width and height fields hold after the same value
// is typed there.
TEST(CliOptions, RequestedSizeIsTheWindowFieldsArithmetic) {
  struct Case {
    uint32_t source_width, source_height;
    std::vector<std::string_view> options;
    int32_t width, height;
  };
  // Derived sides are cut, not rounded: width 29 on 100 x 50 gives 14.5, so 14, and width 1 on 640
  // x 480 gives height 0. Height 11 on 100 x 50 expects 21 although 11 * 100 / 50 is exactly 22,
  // so tidying the arithmetic into exact integers would break this row. With both sides given, the
  // proportions are ignored.
  const Case cases[] = {
      {640, 480, {"-W", "320"}, 320, 240},
      {100, 50, {"-W", "29"}, 29, 14},
      {1000, 333, {"-W", "500"}, 500, 166},
      {640, 480, {"-p", "33"}, 211, 158},
      {640, 480, {"-p", "7"}, 44, 33},
      {640, 480, {"-W", "1"}, 1, 0},
      {640, 480, {"-p", "0"}, 0, 0},
      {100, 100, {"-W", "99999"}, 99999, 99999},
      {100, 50, {"-H", "11"}, 21, 11},
      {1000, 333, {"-H", "166"}, 498, 166},
      {640, 480, {"-W", "7", "-H", "9"}, 7, 9},
      {640, 480, {}, 640, 480},
      {640, 480, {"--fit", "100x100"}, 100, 100},  // the box, which the scale driver fits
      {640, 480, {"--fit", "640x480"}, 640, 480},
      {50, 40, {"--fit", "100x100"}, 50, 40},  // fits already: never enlarged
      {100, 40, {"--fit", "100x100"}, 100, 40},
      {101, 40, {"--fit", "100x100"}, 100, 100},
  };
  for (const Case& c : cases) {
    // A copy, because the table is const and the two operands have to be appended to make the
    // command line complete.
    std::vector<std::string_view> args = c.options;
    args.push_back("a.png");
    args.push_back("b.png");
    const CliParse p = parse_cli(args);
    ASSERT_EQ(p.action, CliAction::Convert) << p.error;
    const RequestedSize size = requested_size(p.options, c.source_width, c.source_height);
    EXPECT_EQ(size.width, c.width) << testing::PrintToString(c.options);
    EXPECT_EQ(size.height, c.height) << testing::PrintToString(c.options);
  }
}

}  // namespace
