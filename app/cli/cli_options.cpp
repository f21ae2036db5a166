/*
 * Turns the program's arguments into a CliOptions value, and that value into a list of conversions
 * and a size for each picture. parse_cli walks the arguments once: find_long and find_short look
 * names up in kOptions, apply stores one value at a time, and finish judges combinations and
 * operands once everything has been read, since options may stand anywhere on the line. Errors
 * travel as returned strings, with an empty string meaning success, until usage_error wraps one
 * for the caller. plan_jobs and requested_size then read the options without changing them, and
 * count on the exclusions finish has enforced.
 */
#include "app/cli/cli_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "convert/write_picture.h"
#include "job/dimensions.h"
#include "picture/datatypes.h"
#include "scale/scale.h"

namespace {

// An option lives in three places that have to agree: an enumerator here, a row in kOptions and a
// case in apply. The order does not matter, because rows are found by name and never by index.
enum class Opt {
  Format,
  Width,
  Height,
  Percent,
  Quality,
  Smooth,
  Scale,
  Overwrite,
  Help,
  Version,
  OutputDir,
  DryRun,
  Recursive,
  SkipExisting,
  Fit,
  KeepTime,
  Jobs,
  Lossless,
  Metadata
};

// takes_value decides whether parse_cli consumes text after the name, so a wrong flag here would
// shift how the arguments that follow are read. long_name is stored without its dashes.
struct OptionSpec {
  Opt id;
  char short_name;  // 0: long form only
  std::string_view long_name;
  bool takes_value;
};

// The size must be raised along with the rows. Too small a number does not compile, but too large
// a one compiles and pads the table with rows whose names are empty. Long names must also stay
// distinguishable by prefix, since each new one can make a shortened form ambiguous.
constexpr std::array<OptionSpec, 19> kOptions{{
    {Opt::Format, 'f', "format", true},
    {Opt::Width, 'W', "width", true},
    {Opt::Height, 'H', "height", true},
    {Opt::Percent, 'p', "percent", true},
    {Opt::Quality, 'q', "quality", true},
    {Opt::Smooth, 's', "smooth", true},
    {Opt::Scale, 'Q', "scale", true},
    {Opt::Overwrite, 'y', "overwrite", false},
    {Opt::Help, 'h', "help", false},
    {Opt::Version, 'V', "version", false},
    {Opt::OutputDir, 0, "output-dir", true},
    {Opt::DryRun, 'n', "dry-run", false},
    {Opt::Recursive, 'r', "recursive", false},
    {Opt::SkipExisting, 0, "skip-existing", false},
    {Opt::Fit, 0, "fit", true},
    {Opt::KeepTime, 0, "keep-time", false},
    {Opt::Jobs, 'j', "jobs", true},
    {Opt::Lossless, 0, "lossless", false},
    {Opt::Metadata, 0, "metadata", true},
}};

// Gives the name used at the head of error messages: "-W/--width" for an option with a short form,
// "--fit" for one without.
std::string display_name(const OptionSpec& spec) {
  std::string name;
  if (spec.short_name != 0) {
    // The braces make a string of these two characters. With parentheses the constructor taking a
    // count and a character would be chosen, and '-' would be read as the count 45.
    name = std::string{'-', spec.short_name} + "/";
  }
  return name + "--" + std::string(spec.long_name);
}

// Bytes above 127 may be negative as char, and std::tolower is undefined for negative values other
// than EOF, hence the unsigned char parameter.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A whole decimal number (an optional sign, then digits only) within [min, max]. Numbers too
// long for any range are out of range, not malformed.
std::string parse_number(const OptionSpec& spec, std::string_view text, int32_t min, int32_t max,
                         int32_t* out) {
  // Keeps the text as it was typed for the messages, because digits loses its sign and leading
  // zeros below. *out is written only after every check has passed, so a caller's value survives
  // an error.
  const std::string quoted = "'" + std::string(text) + "'";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign leaves digits empty and is malformed, as is an empty value. A second sign, as in
  // "+-5", fails the digit test.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return display_name(spec) + ": " + quoted + " is not a whole number";
  }
  const std::string range =
      " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
  // Leading zeros go before the length is judged, so "000000000050" is 50 and not a number of
  // twelve digits. The last digit is kept, which leaves "0" from "000".
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  // The largest int32_t, 2147483647, has ten digits, so a longer number cannot lie in the range.
  // What remains is at most 9999999999, which fits int64_t, and that is why the result of
  // from_chars needs no check.
  if (digits.size() > 10) {
    return display_name(spec) + ": " + quoted + range;
  }
  int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The sign is applied before the range test, so "-5" is reported as out of range and not as
  // malformed, while "-0" becomes 0 and passes where 0 is allowed.
  if (negative) {
    value = -value;
  }
  if (value < min || value > max) {
    return display_name(spec) + ": " + quoted + range;
  }
  *out = static_cast<int32_t>(value);
  return {};
}

// Case is ignored but the whole name is needed; only long option names may be shortened. A name
// added here also belongs in the message in apply and in the help text.
std::optional<PictureFormat> format_by_name(std::string_view name) {
  const std::string n = lower(name);
  if (n == "iff") return PictureFormat::IFF;
  if (n == "jpeg" || n == "jpg") return PictureFormat::JPEG;
  if (n == "png") return PictureFormat::PNG;
  if (n == "html") return PictureFormat::HTML;
  if (n == "webp") return PictureFormat::WEBP;
  if (n == "avif") return PictureFormat::AVIF;
  if (n == "jxl") return PictureFormat::JXL;
  if (n == "tiff" || n == "tif") return PictureFormat::TIFF;
  return std::nullopt;
}

// Follows the same rule as format_by_name: "Photos" matches, "photo" gives nullopt, which apply
// turns into a usage error.
std::optional<ScaleQuality> scale_by_name(std::string_view name) {
  const std::string n = lower(name);
  if (n == "poor") return ScaleQuality::Poor;
  if (n == "photos") return ScaleQuality::Photos;
  if (n == "figures") return ScaleQuality::Figures;
  return std::nullopt;
}

// "WxH" (x or X, whole numbers of the -W/-H range).
std::string parse_box(const OptionSpec& spec, std::string_view text, CliOptions* o) {
  // Splits at the first x. In "800x600x2" the rest, "600x2", becomes the height and fails the
  // digit test below.
  const std::size_t x = text.find_first_of("xX");
  const std::string malformed =
      display_name(spec) + ": '" + std::string(text) + "' is not WIDTHxHEIGHT (as in 800x600)";
  // Rejects "800", "x600" and "800x", so that both parts hold at least one character; all_of would
  // accept an empty part.
  if (x == std::string_view::npos || x == 0 || x + 1 == text.size()) return malformed;
  const auto digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view w = text.substr(0, x), h = text.substr(x + 1);
  // parse_number would take a sign, so "+800x600" has to be turned away here, with the message
  // that shows the expected form.
  if (!digits(w) || !digits(h)) return malformed;
  int32_t width = 0, height = 0;
  std::string error = parse_number(spec, w, kMinSide, kMaxSide, &width);
  // The height is parsed only if the width was good, so the first error is the one reported.
  if (error.empty()) error = parse_number(spec, h, kMinSide, kMaxSide, &height);
  if (!error.empty()) return error;
  // Both sides are stored together, after both have passed. finish relies on this when it tests
  // fit_width alone to learn whether --fit was given.
  o->fit_width = width;
  o->fit_height = height;
  return {};
}

// Stores one option's value; the error line, or empty.
std::string apply(const OptionSpec& spec, std::string_view value, CliOptions* o) {
  // Holds a parsed number until it is known to be good, for the options that are std::optional or
  // of another type. An option given twice simply overwrites its earlier value, so the last one
  // counts.
  int32_t number = 0;
  std::string error;
  switch (spec.id) {
    case Opt::Format:
      o->format = format_by_name(value);
      if (!o->format) {
        return display_name(spec) + ": unknown format '" + std::string(value) +
               "' (iff, jpeg, png, html, webp, avif, jxl or tiff)";
      }
      return {};
    case Opt::Width:
      error = parse_number(spec, value, kMinSide, kMaxSide, &number);
      if (error.empty()) o->width = number;
      return error;
    case Opt::Height:
      error = parse_number(spec, value, kMinSide, kMaxSide, &number);
      if (error.empty()) o->height = number;
      return error;
    case Opt::Percent:
      error = parse_number(spec, value, kMinPercent, kMaxPercent, &number);
      if (error.empty()) o->percent = number;
      return error;
    case Opt::Quality:
      // Quality and smoothing are plain int32_t fields, so parse_number can write to them
      // directly; on an error it leaves the default or earlier value in place.
      return parse_number(spec, value, kMinJpegValue, kMaxJpegValue, &o->quality);
    case Opt::Smooth:
      return parse_number(spec, value, kMinJpegValue, kMaxJpegValue, &o->smoothing);
    case Opt::Scale: {
      const auto scale = scale_by_name(value);
      if (!scale) {
        return display_name(spec) + ": unknown scale quality '" + std::string(value) +
               "' (poor, photos or figures)";
      }
      o->scale = *scale;
      return {};
    }
    case Opt::Overwrite:
      o->overwrite = true;
      return {};
    case Opt::OutputDir:
      // An empty string would still make the optional count as given, and finish would then treat
      // the run as one with an output directory.
      if (value.empty()) {
        return display_name(spec) + ": the directory name is empty";
      }
      o->output_dir = std::string(value);
      return {};
    case Opt::DryRun:
      o->dry_run = true;
      return {};
    case Opt::Recursive:
      o->recursive = true;
      return {};
    case Opt::SkipExisting:
      o->skip_existing = true;
      return {};
    case Opt::KeepTime:
      o->keep_time = true;
      return {};
    case Opt::Lossless:
      o->lossless = true;
      return {};
    case Opt::Metadata: {
      const std::string n = lower(value);
      if (n == "keep") {
        o->metadata = MetadataChoice::Keep;
      } else if (n == "no-location") {
        o->metadata = MetadataChoice::NoLocation;
      } else if (n == "strip") {
        o->metadata = MetadataChoice::Strip;
      } else {
        return display_name(spec) + ": unknown choice '" + std::string(value) +
               "' (keep, no-location or strip)";
      }
      return {};
    }
    case Opt::Fit:
      return parse_box(spec, value, o);
    case Opt::Jobs:
      error = parse_number(spec, value, kMinJobs, kMaxJobs, &number);
      // The cast loses nothing, because kMinJobs is 1. It also means that a stored 0 can only be
      // the default, one job per available core.
      if (error.empty()) o->jobs = static_cast<unsigned>(number);
      return error;
    // parse_cli handles these two before it calls apply; they are listed so that the switch names
    // every Opt.
    case Opt::Help:
    case Opt::Version:
      return {};
  }
  return {};
}

// The option a "--name" names: exactly, or as the one option it is a prefix of.
const OptionSpec* find_long(std::string_view name, std::string* error) {
  // match and prefix_matches are only consulted once no row has matched exactly. "--sm" finds
  // smooth, while "--s" fits smooth, scale and skip-existing and is refused as ambiguous.
  const OptionSpec* match = nullptr;
  int prefix_matches = 0;
  for (const OptionSpec& spec : kOptions) {
    if (spec.long_name == name) {
      return &spec;
    }
    // "--=x" yields an empty name, which is a prefix of every long name. The test for it makes the
    // message say unknown instead of ambiguous.
    if (!name.empty() && spec.long_name.starts_with(name)) {
      match = &spec;
      ++prefix_matches;
    }
  }
  if (prefix_matches == 1) {
    return match;
  }
  *error = (prefix_matches > 1 ? "ambiguous option '--" : "unknown option '--") +
           std::string(name) + "'";
  return nullptr;
}

// Case separates options here: -h is help and -H height, -q is quality and -Q scale.
const OptionSpec* find_short(char c) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.short_name == c) {
      return &spec;
    }
  }
  return nullptr;
}

// Starts from a fresh CliParse, so options stored before the error do not reach the caller.
CliParse usage_error(std::string error) {
  CliParse result;
  result.action = CliAction::UsageError;
  result.error = std::move(error);
  return result;
}

// Checks the combination of what was given and settles the format.
std::string finish(CliOptions* o, std::vector<std::string> operands) {
  // These tests ask whether an option was given, not what its value is: "-p 0 -W 10" is refused as
  // well. Running after the whole line has been read makes the order of the options irrelevant.
  if (o->percent && (o->width || o->height)) {
    return "-p/--percent cannot be combined with -W/--width or -H/--height";
  }
  if (o->fit_width && (o->width || o->height || o->percent)) {
    return "--fit cannot be combined with -W/--width, -H/--height or -p/--percent";
  }
  if (o->skip_existing && o->overwrite) {
    return "--skip-existing cannot be combined with -y/--overwrite";
  }
  if (o->output_dir && *o->output_dir == kStdioName) {
    return "--output-dir cannot be '-': standard output takes one picture";
  }
  // The operands that are sources: all with --output-dir, else all but the last.
  const std::span<const std::string> sources(
      operands.data(), o->output_dir || operands.size() < 2 ? operands.size() : operands.size() - 1);
  // For "- -" without --output-dir only the first operand is a source, so the count is 1 and the
  // line is accepted; with --output-dir both are sources and it is refused. The span looks into
  // operands, so this has to happen before operands is moved or shortened below.
  const auto reads_stdin = std::ranges::count(sources, std::string(kStdioName));
  if (reads_stdin > 1) {
    return "'-' (standard input) can be SOURCE only once";
  }
  if (o->keep_time && reads_stdin > 0) {
    return "--keep-time needs SOURCE files; standard input ('-') has no time";
  }
  if (o->output_dir) {
    if (operands.empty()) {
      return "no SOURCE given";
    }
    // With a directory there is no destination name to take a format from, so it has to be given.
    // destination stays empty in this branch.
    if (!o->format) {
      return "--output-dir needs -f/--format";
    }
    o->sources = std::move(operands);
    return {};
  }
  if (operands.empty()) {
    return "missing SOURCE and DESTINATION";
  }
  if (operands.size() == 1) {
    return "missing DESTINATION after '" + operands[0] + "'";
  }
  // A shell pattern that expands to several files often ends up here, hence the hint at
  // --output-dir. The case with '-' last is split off because its remedy is a different one.
  if (operands.size() > 2) {
    if (operands.back() == kStdioName) {
      return "'-' as DESTINATION (standard output) takes one SOURCE";
    }
    return "too many operands; give one SOURCE and one DESTINATION, or use --output-dir DIR";
  }
  // Exactly two operands are left at this point. The destination is copied out before pop_back
  // destroys it, and what remains is the single source.
  o->destination = operands[1];
  operands.pop_back();
  o->sources = std::move(operands);
  if (o->destination == kStdioName && !o->format) {
    return "'-' as DESTINATION (standard output) needs -f/--format";
  }
  // A format from -f wins over the extension: "-f png out.jpg" writes PNG data to out.jpg. Past
  // this point a successful parse always has a format.
  if (!o->format) {
    o->format = format_from_extension(o->destination);
    if (!o->format) {
      return "cannot tell the format from '" + o->destination + "'; use -f/--format";
    }
  }
  return {};
}

}  // namespace

// The result starts out as a UsageError and becomes Convert only at the very end. Parsing stops at
// the first option that fails or that asks for help or the version, so "--help --bogus" shows the
// help while "--bogus --help" is an error.
CliParse parse_cli(std::span<const std::string_view> args) {
  CliParse result;
  CliOptions& options = result.options;
  std::vector<std::string> operands;
  bool only_operands = false;

  // Returns the action when an option ends the parse (help, version, an error).
  auto take = [&](const OptionSpec& spec, std::string_view value) -> std::optional<CliParse> {
    if (spec.id == Opt::Help || spec.id == Opt::Version) {
      CliParse early;
      early.action = spec.id == Opt::Help ? CliAction::Help : CliAction::Version;
      return early;
    }
    std::string error = apply(spec, value, &options);
    if (!error.empty()) {
      return usage_error(std::move(error));
    }
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument are operands, the first standing for standard input or
    // output. A file whose name begins with a dash has to follow "--".
    if (only_operands || arg.size() < 2 || arg.front() != '-') {
      operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const std::size_t eq = body.find('=');
      std::string error;
      // Without '=' eq is npos and substr gives the whole body. Only the first '=' splits, so
      // "--output-dir=a=b" has the value "a=b".
      const OptionSpec* spec = find_long(body.substr(0, eq), &error);
      if (spec == nullptr) {
        return usage_error(error);
      }
      std::string_view value;
      if (eq != std::string_view::npos) {
        // The '=' itself is refused on a flag, even with nothing after it, as in "--overwrite=".
        if (!spec->takes_value) {
          return usage_error("option '--" + std::string(spec->long_name) + "' takes no value");
        }
        value = body.substr(eq + 1);
      } else if (spec->takes_value) {
        if (i + 1 == args.size()) {
          return usage_error("option '--" + std::string(spec->long_name) + "' needs a value");
        }
        // The next argument is taken whatever it looks like, so "--width -5" gets a range error
        // and not one about an unknown option. Advancing i keeps the loop from reading it again as
        // an operand.
        value = args[++i];
      }
      if (auto done = take(*spec, value)) {
        return *done;
      }
      continue;
    }
    // Walks a cluster of short options. In "-yW320" y is a flag and the loop goes on; W takes a
    // value, and the rest, "320", becomes it.
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* spec = find_short(arg[j]);
      if (spec == nullptr) {
        return usage_error(std::string("unknown option '-") + arg[j] + "'");
      }
      std::string_view value;
      if (spec->takes_value) {
        // No '=' is removed in the short form: "-W=320" passes "=320" on, which is not a whole
        // number.
        if (j + 1 < arg.size()) {
          value = arg.substr(j + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return usage_error(std::string("option '-") + arg[j] + "' needs a value");
        }
      }
      if (auto done = take(*spec, value)) {
        return *done;
      }
      // The value has used up the rest of the argument. Without the break the digits of "320"
      // would be looked up as options.
      if (spec->takes_value) {
        break;
      }
    }
  }

  // finish goes first because it may take the format from the destination's extension, and the
  // check of --lossless needs that format: "--lossless a.png b.jpg" is refused although no -f was
  // given.
  std::string error = finish(&options, std::move(operands));
  // PNG and TIFF are lossless anyway; IFF, JPEG and HTML have no lossless to give.
  if (error.empty() && options.lossless && options.format &&
      !has_lossless_choice(*options.format) && *options.format != PictureFormat::PNG &&
      *options.format != PictureFormat::TIFF) {
    error = "--lossless applies to webp, avif and jxl (png and tiff are always lossless)";
  }
  if (!error.empty()) {
    return usage_error(std::move(error));
  }
  result.action = CliAction::Convert;
  return result;
}

// Returns either a filled plan or a plan with only usage_error set, so callers have to look at
// usage_error first.
JobPlan plan_jobs(const CliOptions& options) {
  JobPlan plan;
  if (options.recursive && !options.output_dir) {
    for (const std::string& source : options.sources) {
      // With an error_code is_directory reports false for a path it cannot examine instead of
      // throwing, so a missing source passes this check and goes on to plan_destinations.
      std::error_code error;
      if (source != kStdioName && std::filesystem::is_directory(source, error)) {
        plan.usage_error =
            "'" + source + "' is a folder; with -r/--recursive give --output-dir DIR";
        return plan;
      }
    }
  }
  DestinationRequest request;
  request.sources = options.sources;
  request.destination = options.destination;
  // A null pointer stands for no output directory. The pointer leads into options, which outlives
  // the call.
  request.output_dir = options.output_dir ? &*options.output_dir : nullptr;
  // finish has settled the format of any options that parse_cli returned for Convert; the fallback
  // only matters for options built in another way.
  request.format = options.format.value_or(PictureFormat::PNG);
  request.recursive = options.recursive;
  // Assigns just the inherited part of the plan, leaving usage_error empty.
  static_cast<DestinationPlan&>(plan) = plan_destinations(request);
  return plan;
}

RequestedSize requested_size(const CliOptions& options, uint32_t source_width,
                             uint32_t source_height) {
  // Both sides of the source must fit for it to keep its size. With --fit 800x600 a 640 x 480
  // source stays as it is, while 1000 x 500 returns 800 x 600, because its width is too large.
  if (options.fit_width && options.fit_height) {
    // Never enlarged: a picture that fits keeps its size; else the box, which the scale
    // driver fits to the picture's proportions.
    if (source_width <= static_cast<uint32_t>(*options.fit_width) &&
        source_height <= static_cast<uint32_t>(*options.fit_height)) {
      return {static_cast<int32_t>(source_width), static_cast<int32_t>(source_height)};
    }
    return {*options.fit_width, *options.fit_height};
  }
  // Has to come before the tests of a single side, or -W together with -H would lose its height.
  if (options.width && options.height) {
    return {*options.width, *options.height};
  }
  if (options.width) {
    const Dimensions d = width_typed(source_width, source_height, *options.width);
    return {d.width, d.height};
  }
  if (options.height) {
    const Dimensions d = height_typed(source_width, source_height, *options.height);
    return {d.width, d.height};
  }
  // The test is for presence, so -p 0 is computed as 0 percent and does not fall through to the
  // source size.
  if (options.percent) {
    const Dimensions d = percent_typed(source_width, source_height, *options.percent);
    return {d.width, d.height};
  }
  return {static_cast<int32_t>(source_width), static_cast<int32_t>(source_height)};
}

// The raw string is printed as it stands, so its line breaks and indentation are the layout of the
// help. Ranges, defaults and names are written out by hand: a change to kOptions, the kMin and
// kMax constants or the defaults in CliOptions has to be repeated here.
std::string usage_text() {
  return R"(Usage: picarello-convert [OPTIONS] SOURCE DESTINATION
       picarello-convert [OPTIONS] SOURCE... --output-dir DIR

Converts pictures to IFF ILBM, JPEG, PNG, HTML, WebP, AVIF, JPEG XL or TIFF, exactly as
the Picarello window does.
SOURCE may be any picture Picarello reads (PNG, JPEG, GIF, BMP, TIFF, WebP, PNM, TGA,
IFF ILBM, ...). SOURCE '-' reads the picture from standard input; DESTINATION '-'
writes it to standard output (then -f is required and nothing else is printed there).

  -f, --format FMT    iff | jpeg | png | html | webp | avif | jxl | tiff (jpg is taken
                      for jpeg, tif for tiff). Default: from DESTINATION's extension
                      (.iff .ilbm .lbm -> iff, .jpg .jpeg -> jpeg, .png -> png,
                      .html .htm -> html, .webp -> webp, .avif -> avif, .jxl -> jxl,
                      .tif .tiff -> tiff); any other extension without -f is a usage
                      error.
      --output-dir DIR
                      convert every SOURCE into DIR; -f is then required and each output
                      is DIR/<source name without extension>.<iff|jpg|png|html|webp|
                      avif|jxl|tif>.
  -r, --recursive     a SOURCE that is a folder is walked (needs --output-dir): every
                      file in it and its subfolders that is a picture by its content is
                      converted, other files are passed over; the outputs keep the
                      folders' structure below DIR (subfolders are made as needed).
                      Links to folders are not followed.
  -W, --width N       destination width, 1..99999; the height follows in proportion
                      (trunc(H / (W / N)) for a W x H source, as when the width is typed
                      in the window).
  -H, --height N      destination height, 1..99999; the width follows
                      (trunc(W / (H / N))).
  -p, --percent P     both sides in percent of the source, 0..1000
                      (trunc(W * P / 100) x trunc(H * P / 100)).
                      -W and -H together request that box, which is then fitted to the
                      source's proportions. None of the three: the source size.
                      -p cannot be combined with -W or -H.
      --fit WxH       fit each picture within W x H in its own proportions; a picture
                      that already fits keeps its size (never enlarged). Not with -W,
                      -H or -p.
  -q, --quality N     quality 0..100 (default 80) for JPEG, WebP, AVIF and JPEG XL, on
                      one scale: JPEG's and WebP's own quality, AVIF's through libavif's
                      quality scale (80 -> quantizer 13 of 63), JPEG XL's as cjxl maps it
                      to a distance (90 -> 1.0, 80 -> 1.9; 100 is lossless)
  -s, --smooth N      JPEG smoothing 0..100 (default 0)
      --lossless      WebP, AVIF (4:4:4, identity matrix) and JPEG XL without loss: the
                      same pixels back; accepted for png and tiff (always lossless), a
                      usage error with iff, jpeg or html
      --metadata WHAT the source's camera data (EXIF and XMP: date, camera, exposure,
                      description) in formats that carry it (all but iff and html):
                      no-location (the default) keeps it without the place (GPS and the
                      XMP location fields), keep keeps all, strip writes none. It is made
                      true for the new file: orientation 1, the new size, no thumbnail of
                      the old picture
  -Q, --scale MODE    poor | photos | figures (default photos): the three scale
                      qualities (system scaler, averaging kernel, bilinear kernel)
  -y, --overwrite     replace an existing destination; without it an existing
                      destination is refused and left untouched
      --skip-existing leave an existing destination alone without an error (not
                      with -y)
      --keep-time     give each destination its source's modification time
  -n, --dry-run       write nothing; print one line per source to standard output:
                      source, destination, format, the size it would have, and
                      "replaces", "exists, refused" or "exists, skipped" where a file
                      is there. The exit status is the one the real run would give.
  -j, --jobs N        convert N pictures at once, 1..1024 (default: one per core this
                      process may use); the files written are the same for any N
  -h, --help          show this help and exit
  -V, --version       show the name and version and exit

Numbers are whole decimal numbers. Long options may be shortened to any unique prefix
and take their value as "--width 320" or "--width=320".

Exit status:
  0  every conversion was written (or skipped with --skip-existing)
  1  a conversion failed: for each failure one line on standard error names the source
     and the reason, in the order of the sources, and the other sources are still
     converted. A size that comes out as 0 (-W 1 on a 640 x 480 source gives a height
     of 0; -p 0) is such a failure, and no file is written for it.
  2  usage error (one line, and a hint to --help)
  128+N  stopped by signal N (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP): the
     picture being converted is not written, those already written stay

Nothing is printed on success. When standard error is a terminal and there is more
than one source, a progress line (count, current file, time left) is shown there and
cleared at the end.

Examples:
  picarello-convert photo.jpg photo.png
  picarello-convert -W 320 -q 90 holiday.png small.jpg
  picarello-convert -f iff -p 50 -Q figures *.png --output-dir iff/
  picarello-convert -r --fit 800x600 -f jpeg photos --output-dir small
  cat photo.png | picarello-convert -f jpeg -W 200 - - > thumb.jpg
)";
}
