// Where the conversions of a run go: the format a destination's name implies, the name a
// picture gets in an output folder, and the conversions a list of sources makes. The
// command line and the window's batch plan with the same rules.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/write_picture.h"

// The name that stands for standard input as a source and standard output as a destination.
inline constexpr std::string_view kStdioName = "-";

// The format a destination name implies (case-insensitive extension), or none.
std::optional<PictureFormat> format_from_extension(std::string_view path);
// The extension written into an output folder: "iff", "jpg", "png", "html", "webp", "avif",
// "jxl" or "tif".
const char* format_extension(PictureFormat format);

struct ConversionJob {
  std::string source;
  std::string destination;
  // Set when an earlier job of the same run already writes this destination: the later one
  // is refused rather than replace what this run has just made.
  std::optional<std::string> clashes_with;
  // The folder below the output directory the destination goes in, made when the picture is
  // written (a source found by walking a folder); empty: none to make.
  std::string folder_to_make;
};

// Read during the call only: it points at the caller's sources and folder.
struct DestinationRequest {
  std::span<const std::string> sources;
  std::string destination;                // the one destination, without an output folder
  const std::string* output_dir = nullptr;  // each source into this folder; null: none
  PictureFormat format = PictureFormat::PNG;  // gives the extension in the output folder
  // A source that is a folder is walked (only with an output folder; without one it is
  // taken as a file).
  bool recursive = false;
};

// One job per source, in order: the one destination, or DIR/<source stem>.<extension>.
// A source that is a folder (only when recursive) is replaced by the pictures in it, found by
// content, sorted by path, with their place below the folder kept below DIR.
struct DestinationPlan {
  std::vector<ConversionJob> jobs;
  // A folder that could not be read: one line each (the path, then the reason), in the
  // order met.
  std::vector<std::pair<std::string, std::string>> folder_errors;
};
DestinationPlan plan_destinations(const DestinationRequest& request);
