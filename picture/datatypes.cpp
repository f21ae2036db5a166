#include "picture/datatypes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "picture/file_bytes.h"
#include "picture/formats/heif_reader.h"
#include "picture/formats/ilbm_reader.h"
#include "picture/formats/jpeg_reader.h"
#include "picture/formats/jxl_reader.h"
#include "picture/formats/pcx_reader.h"
#include "picture/formats/png_reader.h"
#include "picture/formats/psd_reader.h"
#include "picture/formats/qoi_reader.h"
#include "picture/formats/qt_quirks.h"
#include "picture/formats/qt_reader.h"
#include "picture/formats/raw_reader.h"
#include "picture/formats/tga_reader.h"
#include "picture/metadata.h"
#include "picture/formats/tiff_reader.h"

namespace {

enum class Container { Png, Jpeg, Ilbm, OtherIff, Heif, Jxl, Qoi, Psd, Pcx, Tga, Other };

Container sniff(std::span<const uint8_t> d) {
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (d.size() >= 8 && std::equal(kPng, kPng + 8, d.begin())) return Container::Png;
  if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Container::Jpeg;
  if (d.size() >= 12 && std::memcmp(d.data(), "FORM", 4) == 0) {
    if (std::memcmp(d.data() + 8, "ILBM", 4) == 0 || std::memcmp(d.data() + 8, "PBM ", 4) == 0)
      return Container::Ilbm;
    return Container::OtherIff;
  }
  if (is_heif(d)) return Container::Heif;
  if (is_jxl(d)) return Container::Jxl;
  if (looks_like_qoi(d)) return Container::Qoi;
  if (looks_like_psd(d)) return Container::Psd;
  if (looks_like_pcx(d)) return Container::Pcx;
  // The version 2 footer is a signature at the end; a TGA without it is known only by its
  // header, which is asked after every format with a signature (see the Other case).
  if (has_tga_footer(d)) return Container::Tga;
  return Container::Other;
}

}  // namespace

bool decode_picture_data(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                         std::size_t limit_bytes) {
  try {
    DecodedPicture result;
    result.stream = out->stream;
    // Found before the decode, since a stream hands it on with the first rows; given to the
    // record after it, since most readers replace the record they were given, unless the
    // reader found some itself (LibRaw, in a raw file with no container to walk).
    Metadata metadata = read_metadata(data);
    if (result.stream != nullptr) {
      result.stream->metadata = metadata;
      result.stream->metadata_found();
    }
    bool ok = false;
    if (data.empty()) {
      *reason = "not a picture file: the file is empty";
      return false;
    }
    switch (sniff(data)) {
      case Container::Png:
        ok = read_png(data, &result, reason, limit_bytes);
        break;
      case Container::Jpeg:
        ok = read_jpeg(data, &result, reason, limit_bytes);
        break;
      case Container::Ilbm:
        ok = read_ilbm(data, &result, reason, limit_bytes);
        break;
      case Container::OtherIff:
      {
        std::string type(reinterpret_cast<const char*>(data.data()) + 8, 4);
        for (char& c : type)
          if (c < 0x20 || c > 0x7E) c = '?';
        *reason = "unknown format: IFF " + type;
        return false;
      }
      case Container::Heif:
        ok = read_heif(data, &result, reason, limit_bytes);
        break;
      case Container::Jxl:
        ok = read_jxl(data, &result, reason, limit_bytes);
        break;
      case Container::Qoi:
        ok = decode_qoi(data, &result, reason, limit_bytes);
        break;
      case Container::Psd:
        ok = decode_psd(data, &result, reason, limit_bytes);
        break;
      case Container::Pcx:
        ok = decode_pcx(data, &result, reason, limit_bytes);
        break;
      case Container::Tga:
        ok = decode_tga(data, &result, reason, limit_bytes);
        break;
      case Container::Other:
        // Camera raw files are TIFF files, or carry signatures of their own; LibRaw decides.
        if (const RawResult raw = read_camera_raw(data, &result, reason, limit_bytes);
            raw != RawResult::NotRaw) {
          ok = raw == RawResult::Decoded;
          break;
        }
        // No file of a format with a signature has a plausible TGA header, so asking for one
        // before Qt's readers is the same as asking after them.
        if (looks_like_tga(data)) {
          ok = decode_tga(data, &result, reason, limit_bytes);
          break;
        }
        if (is_tiff(data)) {
          ok = read_tiff(data, &result, reason, limit_bytes);
          break;
        }
        if (!gif_codes_in_table(data, reason)) return false;
        {
          std::vector<uint8_t> rewritten;
          ok = rewrite_for_qt(data, &rewritten) ? read_with_qt(rewritten, &result, reason, limit_bytes)
                                                : read_with_qt(data, &result, reason, limit_bytes);
        }
        // A TGA cut inside its pixels: its own reason rather than "not a picture file".
        if (!ok && reason->rfind("not a picture file", 0) == 0 && has_tga_header(data))
          ok = decode_tga(data, &result, reason, limit_bytes);
        // Headerless camera raw files are known to LibRaw by their size alone.
        if (!ok && reason->rfind("not a picture file", 0) == 0) {
          std::string why;
          if (const RawResult raw = read_unclaimed_raw(data, &result, &why, limit_bytes);
              raw != RawResult::NotRaw) {
            ok = raw == RawResult::Decoded;
            *reason = why;
          }
        }
        break;
    }
    if (!ok) return false;
    if (result.metadata.empty()) result.metadata = std::move(metadata);
    *out = std::move(result);
    reason->clear();
    return true;
  } catch (const std::bad_alloc&) {
    *reason = "out of memory";
    return false;
  }
}

bool decode_picture(const char* path, DecodedPicture* out, std::string* reason,
                    std::size_t limit_bytes) {
  try {
    FileBytes data;
    if (!read_file_bytes(path, &data, reason, limit_bytes)) return false;
    return decode_picture_data(data.bytes(), out, reason, limit_bytes);
  } catch (const std::bad_alloc&) {
    *reason = "out of memory";
    return false;
  }
}

bool is_picture_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return false;
  }
  // Enough for every header Qt's readers look at; a TGA may mark itself at the end.
  constexpr std::size_t kHead = 65536, kTail = 32;
  std::vector<uint8_t> head(std::min<std::size_t>(kHead, static_cast<std::size_t>(st.st_size)));
  std::vector<uint8_t> tail(std::min<std::size_t>(kTail, static_cast<std::size_t>(st.st_size)));
  const bool read = ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                    ::pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size())) ==
                        static_cast<ssize_t>(tail.size());
  ::close(fd);
  if (!read) return false;
  if (has_tga_footer(tail)) return true;
  switch (sniff(head)) {
    case Container::Png:
    case Container::Jpeg:
    case Container::Ilbm:
    case Container::Heif:
    case Container::Jxl:
    case Container::Qoi:
    case Container::Psd:
    case Container::Pcx:
    case Container::Tga:
      return true;
    case Container::OtherIff:
      return false;
    case Container::Other:
      break;
  }
  return has_tga_header(head) || qt_claims_picture(head);
}

const char* picture_name_patterns() {
  return "*.png *.jpg *.jpeg *.jpe *.jfif *.gif *.bmp *.dib *.tif *.tiff *.webp *.pbm *.pgm "
         "*.ppm *.pnm *.tga *.icb *.vda *.vst *.ico *.cur *.xpm *.xbm *.iff *.ilbm *.lbm "
         "*.heic *.heif *.avif *.jxl *.psd *.psb *.pcx *.qoi *.dng *.cr2 *.cr3 *.crw *.nef "
         "*.nrw *.arw *.srf *.sr2 *.orf *.rw2 *.pef *.raf *.srw *.erf *.3fr *.mrw *.x3f *.kdc "
         "*.dcr";
}
