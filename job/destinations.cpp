/*
 * Turns a list of source names into conversion jobs, each with a destination path, and maps
 * between file extensions and picture formats. Planning runs in two passes: the first replaces
 * folders by the pictures found in them, the second names a destination for each entry and
 * compares it with the jobs already planned. Nothing is created or written here; folders to make
 * and clashes are only recorded in the plan for the caller to act on.
 */
#include "job/destinations.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "picture/datatypes.h"

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so bytes above 127 must arrive as
  // unsigned char.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Only the last extension counts: "a.png.JPG" gives JPEG. A name without one, or a bare ".png",
// which the path class takes as a stem, gives none.
std::optional<PictureFormat> format_from_extension(std::string_view path) {
  const std::string ext = lower(std::filesystem::path(path).extension().string());
  if (ext == ".iff" || ext == ".ilbm" || ext == ".lbm") return PictureFormat::IFF;
  if (ext == ".jpg" || ext == ".jpeg") return PictureFormat::JPEG;
  if (ext == ".png") return PictureFormat::PNG;
  if (ext == ".html" || ext == ".htm") return PictureFormat::HTML;
  if (ext == ".webp") return PictureFormat::WEBP;
  if (ext == ".avif") return PictureFormat::AVIF;
  if (ext == ".jxl") return PictureFormat::JXL;
  if (ext == ".tif" || ext == ".tiff") return PictureFormat::TIFF;
  return std::nullopt;
}

const char* format_extension(PictureFormat format) {
  switch (format) {
    case PictureFormat::IFF:
      return "iff";
    case PictureFormat::JPEG:
      return "jpg";
    case PictureFormat::PNG:
      return "png";
    case PictureFormat::HTML:
      return "html";
    case PictureFormat::WEBP:
      return "webp";
    case PictureFormat::AVIF:
      return "avif";
    case PictureFormat::JXL:
      return "jxl";
    case PictureFormat::TIFF:
      return "tif";
  }
  return "";
}

namespace {

namespace fs = std::filesystem;

struct Planned {
  std::string source;
  fs::path below;  // the place below the walked folder; empty for a named source
};

// The pictures in a folder and its subfolders, by content, sorted by path. Links to folders
// are not followed, so a loop of links cannot make the walk endless. The output folder, when
// it lies inside, is not walked: its pictures are this program's own outputs.
void walk(const std::string& folder, const std::string& output_dir, std::vector<Planned>* found,
          DestinationPlan* plan) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error);
  if (error) {
    // The walk ends here for this folder only; the caller goes on with the remaining sources.
    plan->folder_errors.emplace_back(folder, error.message());
    return;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      plan->folder_errors.emplace_back(folder, error.message());
      break;
    }
    std::error_code kind_error;
    if (it->is_directory(kind_error) && !it->is_symlink(kind_error) &&
        fs::equivalent(it->path(), output_dir, kind_error)) {
      // This affects only the next increment, so it must come before the loop steps on.
      it.disable_recursion_pending();
      continue;
    }
    // A link to a file counts as the file; a link to a folder is neither walked nor read.
    if (!it->is_regular_file(kind_error)) continue;
    files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the plan repeatable and settles which of two
  // clashing pictures comes first.
  std::ranges::sort(files);
  for (const fs::path& file : files) {
    if (!is_picture_file(file.c_str())) continue;
    // For folder "in", the file "in/a/b.png" gets the place "a"; "in/b.png" gets an empty one.
    found->push_back({file.string(), file.lexically_relative(folder).parent_path()});
  }
}

}  // namespace

DestinationPlan plan_destinations(const DestinationRequest& request) {
  DestinationPlan plan;
  std::vector<Planned> planned;
  for (const std::string& source : request.sources) {
    std::error_code error;
    // The name for standard input is never looked up on disk, even if a folder is called that. A
    // failed lookup leaves the source to be planned as a file.
    if (request.recursive && request.output_dir && source != kStdioName &&
        fs::is_directory(source, error)) {
      walk(source, *request.output_dir, &planned, &plan);
      continue;
    }
    planned.push_back({source, {}});
  }

  std::vector<ConversionJob>& jobs = plan.jobs;
  for (const Planned& p : planned) {
    ConversionJob job;
    job.source = p.source;
    if (request.output_dir) {
      const std::string stem = p.source == kStdioName ? std::string("stdin")
                                                      : fs::path(p.source).stem().string();
      const std::string name =
          stem + "." + format_extension(request.format);
      job.destination = (fs::path(*request.output_dir) / p.below / name).string();
      if (!p.below.empty()) job.folder_to_make = (fs::path(*request.output_dir) / p.below).string();
      // Normalising compares spellings without touching the disk, so "out/./a.png" matches
      // "out/a.png". With PNG output, a.jpg and a.tif both become a.png: the second job stays in
      // the list, marked with the first one's source.
      const std::string normal = fs::path(job.destination).lexically_normal().string();
      for (const ConversionJob& earlier : jobs) {
        if (fs::path(earlier.destination).lexically_normal().string() == normal) {
          job.clashes_with = earlier.source;
          break;
        }
      }
    } else {
      job.destination = request.destination;
    }
    jobs.push_back(std::move(job));
  }
  return plan;
}
