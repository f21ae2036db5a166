// picarello-convert's command line: parsing and the list of conversions it asks for. Pure
// functions of the arguments; nothing here touches a file or prints.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "convert/write_picture.h"
#include "job/destinations.h"
#include "scale/scale.h"

inline constexpr const char* kConvertProgram = "picarello-convert";
inline constexpr const char* kConvertVersion = kPicarelloVersion;

// The ranges of the window's fields.
inline constexpr int32_t kMinSide = 1, kMaxSide = 99999;
inline constexpr int32_t kMinPercent = 0, kMaxPercent = 1000;
inline constexpr int32_t kMinJpegValue = 0, kMaxJpegValue = 100;
inline constexpr int32_t kMinJobs = 1, kMaxJobs = 1024;

struct CliOptions {
  std::optional<PictureFormat> format;  // from -f, or from the destination's name
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<int32_t> percent;
  int32_t quality = 80;
  int32_t smoothing = 0;
  ScaleQuality scale = ScaleQuality::Photos;  // what status_scale is set to
  bool overwrite = false;
  bool skip_existing = false;  // excludes overwrite
  bool dry_run = false;
  bool recursive = false;
  bool keep_time = false;
  bool lossless = false;  // WebP, AVIF, JPEG XL; PNG and TIFF are lossless anyway
  MetadataChoice metadata = MetadataChoice::NoLocation;  // --metadata
  std::optional<int32_t> fit_width;  // --fit WxH; excludes width, height and percent
  std::optional<int32_t> fit_height;
  unsigned jobs = 0;  // -j; 0: one per available core
  std::optional<std::string> output_dir;
  std::vector<std::string> sources;
  std::string destination;  // empty with --output-dir
};

enum class CliAction { Convert, Help, Version, UsageError };

struct CliParse {
  CliAction action = CliAction::UsageError;
  CliOptions options;
  std::string error;  // one line, without the program name, for UsageError
};

// args are the arguments after the program name. Options may come before, between and after
// the operands; "--" ends the options. Long options take "--name VALUE" or "--name=VALUE"
// and may be shortened to any unique prefix; short ones cluster ("-yW320").
CliParse parse_cli(std::span<const std::string_view> args);

// The run's conversions (job/destinations.h), or a usage error for a folder source with -r
// but without --output-dir.
struct JobPlan : DestinationPlan {
  std::string usage_error;
};
JobPlan plan_jobs(const CliOptions& options);

struct RequestedSize {
  int32_t width;
  int32_t height;
};

// The size a conversion asks for, computed from the options as the window's fields compute
// it from a typed value: -W alone as "width typed", -H alone as "height typed", -p as
// "percentage typed", -W with -H as that box (the scale driver fits it), nothing as the
// source size; --fit as the box when the source does not fit in it, else the source size.
// Either side may come out as 0 or less; the caller refuses that.
RequestedSize requested_size(const CliOptions& options, uint32_t source_width,
                             uint32_t source_height);

// The --help text, ending in a newline.
std::string usage_text();
