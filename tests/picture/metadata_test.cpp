// The camera data found in a file's container: where each kind of JPEG and PNG keeps its EXIF
// and XMP, and containers broken in every way that must give an empty record, never a fault.
#include "picture/metadata.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Text with NUL bytes must come as a std::string built with an explicit length; a bare literal
// would end at its first NUL.
Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Big-endian, the order of JPEG, PNG, PSD and the box formats. Only the low 16 bits are written,
// so a larger value is cut without notice.
void put16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
void put32(Bytes* out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// A small valid-looking TIFF block: the header and one empty IFD.
const Bytes kTiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
// The packet is 37 bytes long; the odd length makes the WebP and PSD builders add their padding
// byte after it.
const std::string kPacket = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

// A JPEG of the given segments (marker, payload) up to a scan; the scan itself is not read.
Bytes jpeg(const std::vector<std::pair<uint8_t, Bytes>>& segments) {
  Bytes out = {0xFF, 0xD8};
  for (const auto& [marker, payload] : segments) {
    out.push_back(0xFF);
    out.push_back(marker);
    // A segment's length counts its own two bytes but not the marker: the 20-byte payload of
    // exif_app1(kTiff) is written as 22. A payload above 65533 bytes would not fit the field.
    put16(&out, static_cast<uint32_t>(payload.size() + 2));
    append(&out, payload);
  }
  // A scan header with no content beyond its length, then the end-of-image marker.
  append(&out, {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9});
  return out;
}

Bytes exif_app1(const Bytes& tiff) {
  // The explicit 6 keeps both NULs of the identifier, which a plain literal would lose.
  Bytes out = bytes(std::string("Exif\0\0", 6));
  append(&out, tiff);
  return out;
}

Bytes xmp_app1(const std::string& packet) {
  // 28 characters and the NUL that ends the identifier; the packet follows at once.
  return bytes(std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
}

// One part of an extended packet: the identifier (34 characters and a NUL), the 32-digit GUID, the
// length of the whole extended packet, the offset of this part in it, then the part. The full
// length is the same in every part of one packet.
Bytes extended_app1(const std::string& guid, uint32_t full, uint32_t offset,
                    const std::string& part) {
  Bytes out = bytes(std::string("http://ns.adobe.com/xmp/extension/\0", 35) + guid);
  put32(&out, full);
  put32(&out, offset);
  append(&out, bytes(part));
  return out;
}

Bytes chunk(const std::string& type, const Bytes& data) {
  Bytes out;
  // The length counts the data alone: for kTiff it is 14, though the chunk takes 26 bytes with its
  // length, type and CRC. The tests that damage a byte by its position rely on this layout.
  put32(&out, static_cast<uint32_t>(data.size()));
  append(&out, bytes(type));
  append(&out, data);
  // The checksum starts at the type; the length field before it is not covered.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put32(&out, static_cast<uint32_t>(crc));
  return out;
}

// The signature takes 8 bytes and the IHDR chunk 25 (4 + 4 + 13 + 4), so the first chunk given
// here starts at byte 33.
Bytes png(const std::vector<Bytes>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(&ihdr, 1);
  put32(&ihdr, 1);
  // Eight bits per sample, RGB, then the compression, filter and interlace methods, all 0.
  append(&ihdr, {8, 2, 0, 0, 0});
  append(&out, chunk("IHDR", ihdr));
  for (const Bytes& c : chunks) append(&out, c);
  append(&out, chunk("IEND", {}));
  return out;
}

Bytes deflated(const Bytes& in) {
  // The buffer starts at the worst-case size; compress then stores the true size in the same
  // variable, and the tail is cut off below.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  Bytes out(size);
  compress(out.data(), &size, in.data(), static_cast<uLong>(in.size()));
  out.resize(size);
  return out;
}

// The text of a raw profile as other programs write it: name, length, hex in lines of 72.
Bytes raw_profile(const std::string& name, const Bytes& data) {
  // The length is right-aligned in eight columns: 20 bytes give six spaces and "20". Data whose
  // length has more than eight digits would make the padding count wrap around.
  std::string text = "\n" + name + "\n" + std::string(8 - std::to_string(data.size()).size(), ' ') +
                     std::to_string(data.size()) + "\n";
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    text += hex[data[i] >> 4];
    text += hex[data[i] & 15];
    // 36 bytes make 72 hex digits, so the break comes after byte 35, 71 and so on.
    if (i % 36 == 35) text += '\n';
  }
  return bytes(text + "\n");
}

// Every text chunk starts with the keyword and a NUL; what follows depends on the type. The iTXt
// made here is uncompressed, and compressed_itxt makes the other form.
Bytes text_chunk(const std::string& type, const std::string& keyword, const Bytes& text) {
  Bytes data = bytes(keyword);
  data.push_back(0);
  if (type == "zTXt") {
    // The compression method, where 0 means zlib's deflate.
    data.push_back(0);
    append(&data, deflated(text));
  } else if (type == "iTXt") {
    // Compression flag and method, both 0, then an empty language tag and an empty translated
    // keyword, each of them just its NUL.
    append(&data, {0, 0, 0, 0});
    append(&data, text);
  } else {
    append(&data, text);
  }
  return chunk(type, data);
}

Bytes compressed_itxt(const std::string& keyword, const Bytes& text) {
  Bytes data = bytes(keyword);
  // The NUL that ends the keyword, compression flag 1, method 0, and the two empty strings.
  append(&data, {0, 1, 0, 0, 0});
  append(&data, deflated(text));
  return chunk("iTXt", data);
}

void put32le(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A WebP of the given chunks (type, data), each padded to an even size.
Bytes webp(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes body = bytes("WEBP");
  for (const auto& [type, data] : chunks) {
    append(&body, bytes(type));
    // The size written is that of the data without its padding: a 3-byte chunk says 3 but takes 4,
    // so a reader must skip the extra byte to find the next chunk.
    put32le(&body, static_cast<uint32_t>(data.size()));
    append(&body, data);
    if (data.size() % 2) body.push_back(0);
  }
  Bytes out = bytes("RIFF");
  // The RIFF size counts "WEBP" and all the chunks with their padding, but not the 8 bytes of
  // "RIFF" and the size itself.
  put32le(&out, static_cast<uint32_t>(body.size()));
  append(&out, body);
  return out;
}

Bytes box(const std::string& type, const Bytes& body) {
  Bytes out;
  // Unlike a PNG chunk, a box counts its own 8-byte header: a body of 14 bytes gives 22.
  put32(&out, static_cast<uint32_t>(body.size() + 8));
  append(&out, bytes(type));
  append(&out, body);
  return out;
}

Bytes full_box(const std::string& type, uint8_t version, const Bytes& body) {
  // A full box starts with one byte of version and three of flags, which are 0 here.
  Bytes b = {version, 0, 0, 0};
  append(&b, body);
  return box(type, b);
}

// A version 2 item entry: the id, a protection index of 0, the four-letter type, a name, and for
// "mime" items the content type, which tells XMP from other mime items.
Bytes infe(uint16_t id, const std::string& type, const std::string& content_type = "") {
  Bytes b;
  put16(&b, id);
  put16(&b, 0);
  append(&b, bytes(type));
  b.push_back(0);  // no name
  if (!content_type.empty()) {
    append(&b, bytes(content_type));
    b.push_back(0);
  }
  return full_box("infe", 2, b);
}

// How a HEIF file's iloc says where its items lie.
struct Iloc {
  uint8_t version = 1;
  uint8_t field = 4;     // bytes of each extent's offset and length, and of the base offset
  bool in_idat = false;  // in the meta box's idat (construction method 1), not after it
};

// A HEIF file whose items 1 (Exif, with its offset header) and 2 (XMP) lie each in two
// extents, located by an iloc of the given form.
Bytes heif(const Bytes& exif_item, const std::string& xmp, Iloc form = {}) {
  // Writes an offset or length in the width the form asks for. Only 4 and 8 are provided for: any
  // other width would still write 4 bytes and disagree with the sizes announced in the iloc.
  const auto field = [&](Bytes* b, uint64_t v) {
    if (form.field == 8) put32(b, static_cast<uint32_t>(v >> 32));
    put32(b, static_cast<uint32_t>(v));
  };
  // Builds the whole file for a given position of the item data. The iloc stands before the data
  // it points to, so the position is not known until the file has been laid out once.
  const auto make = [&](uint32_t data_at) {
    Bytes iinf;
    put16(&iinf, 2);
    append(&iinf, infe(1, "Exif"));
    append(&iinf, infe(2, "mime", "application/rdf+xml"));
    // Each half byte is a field width: offset and length, then base offset and, left at 0, the
    // index. Four-byte fields give 0x44 and 0x40.
    Bytes iloc = {static_cast<uint8_t>(form.field << 4 | form.field),
                  static_cast<uint8_t>(form.field << 4)};
    // Version 2 has a 32-bit item count and 32-bit ids; here and in the loop their upper half is
    // written as a separate zero.
    if (form.version == 2) put16(&iloc, 0);
    put16(&iloc, 2);
    uint32_t at = 0;
    const Bytes items[] = {exif_item, bytes(xmp)};
    for (uint32_t id = 1; id <= 2; ++id) {
      const Bytes& item = items[id - 1];
      if (form.version == 2) put16(&iloc, 0);
      put16(&iloc, id);
      // Version 0 has no construction method field, so its items can only be located from the
      // start of the file.
      if (form.version > 0) put16(&iloc, form.in_idat ? 1 : 0);  // construction method
      // Data reference index 0: the data is in this same file.
      put16(&iloc, 0);
      field(&iloc, data_at);  // the base offset
      put16(&iloc, 2);        // extents
      // The second extent takes what is left, so an odd size is not cut short. With the 18-byte
      // Exif item first, the 37-byte packet lies at 18 for 18 bytes and at 36 for 19. Offsets are
      // relative to the base offset.
      const uint32_t half = static_cast<uint32_t>(item.size() / 2);
      field(&iloc, at);
      field(&iloc, half);
      field(&iloc, at + half);
      field(&iloc, static_cast<uint32_t>(item.size()) - half);
      at += static_cast<uint32_t>(item.size());
    }
    Bytes data = exif_item;
    append(&data, bytes(xmp));
    Bytes meta =
        full_box("hdlr", 0, bytes(std::string("\0\0\0\0pict\0\0\0\0\0\0\0\0\0\0\0\0\0", 21)));
    append(&meta, full_box("iinf", 0, iinf));
    append(&meta, full_box("iloc", form.version, iloc));
    if (form.in_idat) append(&meta, box("idat", data));
    // With its header this box takes 24 bytes, so the meta box starts at byte 24; a test below
    // damages its size there.
    Bytes out = box("ftyp", bytes(std::string("heic\0\0\0\0mif1heic", 16)));
    append(&out, full_box("meta", 0, meta));
    if (!form.in_idat) append(&out, box("mdat", data));
    return out;
  };
  // The field widths do not depend on the value, so a second pass gives a file of the same size.
  // The items are the last bytes of it, hence their position is the size less both items. In an
  // idat the offsets count from the start of its content, so 0 is already right.
  const Bytes first = make(0);
  return form.in_idat
             ? first
             : make(static_cast<uint32_t>(first.size() - exif_item.size() - xmp.size()));
}

Bytes offset_kTiff() {
  Bytes b = {0, 0, 0, 0};
  append(&b, kTiff);
  return b;
}

Bytes brotli(const Bytes& in) {
  // The size is first the room in the buffer, and after the call the number of bytes written, as
  // with zlib's compress above.
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  Bytes out(size);
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &size, out.data());
  out.resize(size);
  return out;
}

Bytes jxl(const std::vector<Bytes>& boxes) {
  // The signature box: 12 bytes long, of type "JXL ", with four fixed bytes as content.
  Bytes out = {0, 0, 0, 12, 'J', 'X', 'L', ' ', '\r', '\n', 0x87, '\n'};
  append(&out, box("ftyp", bytes(std::string("jxl \0\0\0\0jxl ", 12))));
  for (const Bytes& b : boxes) append(&out, b);
  // The codestream comes last and begins with FF 0A, the same two bytes that open a file without
  // any boxes.
  append(&out, box("jxlc", {0xFF, 0x0A, 0x00}));
  return out;
}

Bytes psd_resource(uint16_t id, const std::string& name, const Bytes& data) {
  Bytes out = bytes("8BIM");
  put16(&out, id);
  out.push_back(static_cast<uint8_t>(name.size()));
  append(&out, bytes(name));
  // The name, with its length byte, is padded to an even size: an empty name takes 2 bytes, "exif"
  // takes 6.
  if (name.size() % 2 == 0) out.push_back(0);
  // As in WebP, the size leaves out the padding byte that follows odd data.
  put32(&out, static_cast<uint32_t>(data.size()));
  append(&out, data);
  if (data.size() % 2) out.push_back(0);
  return out;
}

Bytes psd(const std::vector<Bytes>& resources) {
  Bytes out = bytes("8BPS");
  // Version 1, six reserved bytes and three channels; then height, width, 8 bits and RGB mode
  // complete a header of 26 bytes. The colour mode length is at 26, the resource section's length
  // at 30 and the first resource at 34.
  append(&out, {0, 1, 0, 0, 0, 0, 0, 0, 0, 3});
  put32(&out, 1);
  put32(&out, 1);
  append(&out, {0, 8, 0, 3});
  put32(&out, 0);  // no colour mode data
  Bytes section;
  for (const Bytes& r : resources) append(&section, r);
  put32(&out, static_cast<uint32_t>(section.size()));
  append(&out, section);
  // An empty layer and mask section, then compression 0 for the image data, of which there is
  // none.
  append(&out, {0, 0, 0, 0, 0, 0});
  return out;
}

}  // namespace

// Each container's place for each block, and what the record holds from it.
TEST(MetadataRead, BlocksFoundWhereContainersKeepThem) {
  const Bytes exif_id_tiff = [] {
    Bytes b = bytes(std::string("Exif\0\0", 6));
    append(&b, kTiff);
    return b;
  }();
  Bytes offset_tiff = {0, 0, 0, 0};
  append(&offset_tiff, kTiff);
  struct Case {
    const char* what;
    Bytes file;
    bool exif;
    bool xmp;
  };
  const Case cases[] = {
      {"JPEG APP1 Exif and XMP",
       jpeg({{0xE0, bytes("JFIF")}, {0xE1, exif_app1(kTiff)}, {0xE1, xmp_app1(kPacket)}}), true,
       true},
      {"JPEG Exif after other APP1", jpeg({{0xE1, bytes("Other")}, {0xE1, exif_app1(kTiff)}}), true,
       false},
      {"PNG eXIf", png({chunk("eXIf", kTiff)}), true, false},
      {"PNG iTXt XMP", png({text_chunk("iTXt", "XML:com.adobe.xmp", bytes(kPacket))}), false, true},
      {"PNG compressed iTXt XMP", png({compressed_itxt("XML:com.adobe.xmp", bytes(kPacket))}),
       false, true},
      {"PNG zTXt raw profile exif",
       png({text_chunk("zTXt", "Raw profile type exif", raw_profile("exif", exif_id_tiff))}), true,
       false},
      {"PNG tEXt raw profile APP1",
       png({text_chunk("tEXt", "Raw profile type APP1", raw_profile("APP1", exif_id_tiff))}), true,
       false},
      {"PNG zTXt raw profile xmp",
       png({text_chunk("zTXt", "Raw profile type xmp", raw_profile("xmp", bytes(kPacket)))}), false,
       true},
      {"PNG eXIf after IDAT", png({chunk("IDAT", {1, 2, 3}), chunk("eXIf", kTiff)}), true, false},
      {"PNG tEXt XMP keyword is not XMP",
       png({text_chunk("tEXt", "XML:com.adobe.xmp", bytes(kPacket))}), false, false},
      {"WebP odd-sized chunks, EXIF with Exif id, XMP",
       webp({{"VP8L", {1, 2, 3}}, {"EXIF", exif_id_tiff}, {"XMP ", bytes(kPacket)}}), true,
       true},
      {"WebP EXIF without Exif id, XMP", webp({{"EXIF", kTiff}, {"XMP ", bytes(kPacket)}}), true,
       true},
      {"HEIF items in the file", heif(offset_tiff, kPacket), true, true},
      {"HEIF items in idat", heif(offset_tiff, kPacket, {.in_idat = true}), true, true},
      {"HEIF iloc version 0", heif(offset_tiff, kPacket, {.version = 0}), true, true},
      {"HEIF iloc version 2, 8-byte fields",
       heif(offset_tiff, kPacket, {.version = 2, .field = 8}), true, true},
      {"JPEG XL Exif and xml boxes", jxl({box("Exif", offset_tiff), box("xml ", bytes(kPacket))}),
       true, true},
      {"JPEG XL boxes compressed in brob",
       jxl({box("brob", [&] {
              Bytes b = bytes("Exif");
              append(&b, brotli(offset_tiff));
              return b;
            }()),
            box("brob", [&] {
              Bytes b = bytes("xml ");
              append(&b, brotli(bytes(kPacket)));
              return b;
            }())}),
       true, true},
      {"JPEG XL bare codestream", {0xFF, 0x0A, 0x00, 0x01}, false, false},
      {"PSD resources 1058 and 1060 after others",
       psd({psd_resource(1005, "", Bytes(16, 1)), psd_resource(1058, "exif", kTiff),
            psd_resource(1060, "", bytes(kPacket))}),
       true, true},
      {"PSD other signature", psd({[] {
         Bytes r = psd_resource(1058, "", kTiff);
         // Only the signature changes; the id, size and TIFF data are still those of a resource
         // that would otherwise be taken.
         std::memcpy(r.data(), "MeSa", 4);
         return r;
       }()}),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Metadata m = read_metadata(c.file);
    // Whatever wrapped it, the record must hold the bare TIFF block, with an identifier or offset
    // header removed. Where nothing is expected, the field must be empty, so a block found in the
    // wrong place fails too.
    EXPECT_EQ(m.exif, c.exif ? kTiff : Bytes{});
    EXPECT_EQ(m.xmp, c.xmp ? kPacket : std::string{});
  }
}

// The extended XMP of a JPEG: its parts in any order make the packet the main one names;
// parts of another GUID, or a part missing, give none.
TEST(MetadataRead, ExtendedXmpAssembledFromItsParts) {
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  const std::string other = "FEDCBA9876543210FEDCBA9876543210";
  const std::string main =
      "<x:xmpmeta><rdf:Description xmpNote:HasExtendedXMP='" + guid + "'/></x:xmpmeta>";
  const std::string extended = "<x:xmpmeta>the extended packet</x:xmpmeta>";
  const auto file = [&](bool all_parts) {
    // The foreign part comes first and also claims offset 0, so taking parts by order or by offset
    // alone would mix it in. The part at offset 20 precedes the one at 0, so the packet must be
    // put together by offset.
    std::vector<std::pair<uint8_t, Bytes>> segments = {
        {0xE1, xmp_app1(main)},
        {0xE1, extended_app1(other, 5, 0, "wrong")},
        {0xE1,
         extended_app1(guid, static_cast<uint32_t>(extended.size()), 20, extended.substr(20))}};
    if (all_parts)
      segments.push_back({0xE1, extended_app1(guid, static_cast<uint32_t>(extended.size()), 0,
                                              extended.substr(0, 20))});
    return jpeg(segments);
  };
  const Metadata whole = read_metadata(file(true));
  EXPECT_EQ(whole.xmp, main);
  EXPECT_EQ(whole.xmp_extended, extended);
  // Without its first 20 bytes the extended packet is dropped whole, while the main packet is
  // still given.
  const Metadata cut = read_metadata(file(false));
  EXPECT_EQ(cut.xmp, main);
  EXPECT_EQ(cut.xmp_extended, "");
}

// HEIF and JPEG XL put an offset before the TIFF header; WebP writers differ on "Exif\0\0".
TEST(MetadataRead, ExifFramings) {
  struct Case {
    const char* what;
    Bytes block;
    ExifFraming framing;
    bool taken;
  };
  Bytes offset0, offset6, offset_past, with_id = bytes(std::string("Exif\0\0", 6));
  put32(&offset0, 0);
  append(&offset0, kTiff);
  // The offset counts from the end of its own four bytes, so 6 skips just the "Exif\0\0" that
  // follows.
  put32(&offset6, 6);
  append(&offset6, with_id);
  append(&offset6, kTiff);
  put32(&offset_past, 1000);
  append(&offset_past, kTiff);
  // This must come after offset6 is built, which needs the bare identifier; any earlier, and that
  // block would hold the TIFF data twice.
  append(&with_id, kTiff);
  const Case cases[] = {
      {"plain TIFF", kTiff, ExifFraming::Tiff, true},
      {"Exif id where TIFF must start", with_id, ExifFraming::Tiff, false},
      {"Exif id allowed", with_id, ExifFraming::MaybeExifId, true},
      {"no Exif id, allowed", kTiff, ExifFraming::MaybeExifId, true},
      {"offset 0", offset0, ExifFraming::OffsetHeader, true},
      {"offset 6 over an Exif id", offset6, ExifFraming::OffsetHeader, true},
      {"offset past the end", offset_past, ExifFraming::OffsetHeader, false},
      {"not TIFF", bytes("XX*\0abcdefgh"), ExifFraming::Tiff, false},
      {"too short", {'M', 'M', 0, 42}, ExifFraming::Tiff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each case, so that a refused block can be seen to leave the field empty.
    Metadata m;
    EXPECT_EQ(set_exif_block(&m, c.block, c.framing), c.taken);
    EXPECT_EQ(m.exif, c.taken ? kTiff : Bytes{});
  }
}

// Broken containers cost the metadata only: every case gives an empty record.
TEST(MetadataRead, BrokenContainersGiveNothing) {
  Bytes bad_crc = png({chunk("eXIf", kTiff)});
  // The signature (8), IHDR (25), and the chunk's length and type (8) come first, so this is byte
  // 44; the stored CRC is still the one for the old data.
  bad_crc[8 + 25 + 8 + 3] ^= 1;  // a byte of the eXIf data
  Bytes past_end = png({chunk("eXIf", kTiff)});
  // Leaves the chunk's length and type and two of the 14 data bytes it promises.
  past_end.resize(8 + 25 + 10);
  Bytes long_segment = jpeg({{0xE1, exif_app1(kTiff)}});
  // Byte 4 is the high byte of the first segment's length: 0x0016 becomes 0xFF16, or 65302.
  long_segment[4] = 0xFF;  // the length now runs past the end
  Bytes short_profile = raw_profile("exif", kTiff);
  // Cuts the final newline and five hex digits: 23 digits remain where a length of 14 needs 28.
  short_profile.resize(short_profile.size() - 6);
  // The length does not fit in 32 bits, and only two bytes of hex follow it.
  const Bytes huge_profile = bytes("\nexif\n 99999999999999\n4d4d");
  // One byte more than an XMP packet may have. Equal bytes compress to a small fraction of this,
  // so the size of the compressed chunk gives no warning and the limit has to be applied to the
  // output.
  Bytes inflate_bomb_text(kMaxXmpBytes + 1, ' ');
  const std::string nul_packet = std::string("<x:xmpmeta>\0</x:xmpmeta>", 24);
  const struct {
    const char* what;
    Bytes file;
  } cases[] = {
      {"PNG chunk with a wrong CRC", bad_crc},
      {"PNG chunk past the end", past_end},
      {"JPEG segment past the end", long_segment},
      {"JPEG segment length 0", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x00, 'E', 'x', 'i', 'f', 0, 0}},
      {"JPEG Exif APP1 without TIFF", jpeg({{0xE1, bytes(std::string("Exif\0\0garbage", 13))}})},
      {"JPEG XMP with a NUL", jpeg({{0xE1, xmp_app1(nul_packet)}})},
      {"raw profile shorter than it says",
       png({text_chunk("tEXt", "Raw profile type exif", short_profile)})},
      {"raw profile of an absurd length",
       png({text_chunk("tEXt", "Raw profile type exif", huge_profile)})},
      {"raw profile not hex",
       png({text_chunk("tEXt", "Raw profile type xmp", bytes("\nxmp\n 4\nzzzz"))})},
      {"zTXt of damaged zlib",
       png({chunk("zTXt", bytes(std::string("Raw profile type xmp\0\0\x78\x9c\xff\xff", 25)))})},
      {"iTXt XMP inflating past the bound",
       png({compressed_itxt("XML:com.adobe.xmp", inflate_bomb_text)})},
      {"only a signature", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
      {"WebP of a RIFF size shorter than its header", [] {
         Bytes w = webp({{"EXIF", kTiff}});
         // Bytes 4 to 7 are the RIFF size; 0 does not even cover the "WEBP" that follows.
         std::fill(w.begin() + 4, w.begin() + 8, 0);
         return w;
       }()},
      {"WebP chunk past the end", [] {
         Bytes w = webp({{"EXIF", kTiff}});
         // The RIFF header takes 12 bytes and the chunk type 4, so this is the low byte of a
         // little-endian size: 14 becomes 240 in a file of 34 bytes.
         w[16] = 0xF0;  // the chunk's size
         return w;
       }()},
      {"HEIF extent past the end", [] {
         Bytes h = heif(offset_kTiff(), "");
         // The mdat is the last box and the packet is empty, so the lost byte belongs to the
         // second Exif extent. The first extent is whole, yet half an item must not be given.
         h.resize(h.size() - 1);
         return h;
       }()},
      {"HEIF items in a stored meta box cut short", [] {
         Bytes h = heif(offset_kTiff(), kPacket, {.in_idat = true});
         // The idat ends the meta box and the file, so the sizes of both boxes now reach 10 bytes
         // past the end.
         h.resize(h.size() - 10);
         return h;
       }()},
      {"HEIF iloc of empty fields and 2^16 extents per item", [] {
         Bytes iinf;
         put16(&iinf, 1);
         append(&iinf, infe(1, "Exif"));
         // All field widths are 0, so an extent takes no bytes in the file and a count of them
         // cannot be checked against the bytes left.
         Bytes iloc = {0x00, 0x00};
         put16(&iloc, 4000);
         // Each entry is id 2, data reference 0 and 65535 extents. The 4000 entries take 24000
         // bytes but announce 262,140,000 extents, so a reader that stepped through them all would
         // be kept busy by a tiny file.
         for (int i = 0; i < 4000; ++i) append(&iloc, {0, 2, 0, 0, 0xFF, 0xFF});
         Bytes meta = full_box("iinf", 0, iinf);
         append(&meta, full_box("iloc", 0, iloc));
         Bytes out = box("ftyp", bytes("heic"));
         append(&out, full_box("meta", 0, meta));
         return out;
       }()},
      {"HEIF meta box larger than the file", [] {
         Bytes h = heif(offset_kTiff(), kPacket, {.in_idat = true});
         // The top byte of a big-endian size, which makes it about 2 GB.
         h[24] = 0x7F;  // the meta box's size, after the ftyp box
         return h;
       }()},
      {"JPEG XL Exif offset past the end", jxl({box("Exif", {0, 0, 0x10, 0})})},
      {"JPEG XL brob damaged", jxl({box("brob", bytes("xml \x1b\x7f\x7f\x7f"))})},
      {"JPEG XL brob inflating past the bound", jxl({box("brob", [&] {
         Bytes b = bytes("xml ");
         append(&b, brotli(inflate_bomb_text));
         return b;
       }())})},
      {"PSD resource past its section", [] {
         Bytes p = psd({psd_resource(1058, "", kTiff)});
         // The resource starts at 34; its signature, id and padded empty name take 8 bytes, so its
         // size is at 42.
         p[42] = 0x7F;  // the resource's size
         return p;
       }()},
      {"PSD colour data past the end", [] {
         Bytes p = psd({psd_resource(1058, "", kTiff)});
         p[26] = 0x7F;  // its length
         return p;
       }()},
      {"PSD name past its section", [] {
         Bytes p = psd({psd_resource(1060, "", bytes(kPacket))});
         // The length byte follows the signature and id, 6 bytes into the resource. A name of 255
         // bytes runs past the section, and the data size after it cannot be found.
         p[40] = 0xFF;  // the name's length
         return p;
       }()},
      {"neither JPEG nor PNG", bytes("GIF89a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Metadata m = read_metadata(c.file);
    EXPECT_TRUE(m.exif.empty());
    EXPECT_TRUE(m.xmp.empty());
    EXPECT_TRUE(m.xmp_extended.empty());
  }
  Metadata m;
  // The same limit on the direct way in, with no compression involved: one byte too many is
  // refused and the record stays as it was.
  EXPECT_FALSE(set_xmp_packet(&m, Bytes(kMaxXmpBytes + 1, 'x')));
  EXPECT_TRUE(m.xmp.empty());
}

namespace {

// A TIFF structure laid out by hand, so that hostile offsets can be written too: data and
// IFDs are appended in any order, and the header points to IFD0 wherever it lands.
class TiffBytes {
 public:
  // One 12-byte IFD entry. The value field is given as raw bytes, because a value of up to 4 bytes
  // stands in it directly and a longer one is replaced by its offset; the caller decides which by
  // what it puts here.
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    Bytes field;  // the 4 bytes of the value field, as they stand in the file
  };

  // The first letter of the magic sets the byte order for every number written later. The magic
  // must be 4 bytes long, so that the offset after it completes the 8-byte header; it says 8 until
  // set_ifd0 replaces it.
  explicit TiffBytes(const std::string& magic) : big_(magic[0] == 'M'), bytes_(bytes(magic)) {
    append(&bytes_, field(8));
  }

  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const Bytes& file() const { return bytes_; }

  Bytes field(uint32_t v) const {
    Bytes b;
    // For 0x01020304 the big-endian order takes shifts 24, 16, 8, 0 and gives 01 02 03 04; the
    // little-endian one gives 04 03 02 01.
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<uint8_t>(v >> (big_ ? 8 * (3 - i) : 8 * i)));
    return b;
  }
  Bytes short_field(uint16_t v) const {
    // A SHORT fills the first two bytes of the field in either byte order: 8 is 00 08 00 00 or 08
    // 00 00 00. This also lets ifd() cut the result to two bytes to get a plain 16-bit number.
    Bytes b = field(big_ ? uint32_t{v} << 16 : v);
    return b;
  }

  // Returns where the data starts, for use in an entry's field. Since the file only grows at its
  // end, offsets handed out earlier stay right. Odd data is padded so that the next block starts
  // on an even offset, as TIFF asks.
  uint32_t data(const Bytes& b) {
    const uint32_t at = size();
    append(&bytes_, b);
    if (bytes_.size() % 2) bytes_.push_back(0);
    return at;
  }
  // Writes a 2-byte count, 12 bytes for each entry and a next-IFD offset of 0, so one entry takes
  // 18 bytes. Entries are written in the order given, with no sorting and no check of counts or
  // offsets, which is what lets a test write broken ones.
  uint32_t ifd(const std::vector<Entry>& entries) {
    const uint32_t at = size();
    Bytes b = short_field(static_cast<uint16_t>(entries.size()));
    b.resize(2);
    for (const Entry& e : entries) {
      Bytes head = short_field(e.tag);
      head.resize(2);
      Bytes type = short_field(e.type);
      type.resize(2);
      append(&b, head);
      append(&b, type);
      append(&b, field(e.count));
      append(&b, e.field);
    }
    append(&b, field(0));
    append(&bytes_, b);
    return at;
  }
  void set_ifd0(uint32_t at) {
    const Bytes f = field(at);
    // Overwrites the offset in bytes 4 to 7 in place, so IFD0 can be written after everything it
    // points to.
    std::copy(f.begin(), f.end(), bytes_.begin() + 4);
  }

 private:
  bool big_;
  Bytes bytes_;
};

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

}  // namespace

// A TIFF-structured file (TIFF and the camera raw formats on it) gives a compact block of the
// entries that describe the photo, with their Exif and GPS IFDs: never the pixels, nor a maker
// note whose offsets point into the old file, and a block whose own offsets hold.
TEST(MetadataRead, TiffStructureGivesItsPhotoEntries) {
  // The pixel and maker bytes are distinctive, so a plain search of the result shows whether
  // either was copied.
  const Bytes pixels(64, 0xAB), maker = bytes("MAKERNOTE at old offsets");
  const Bytes model = bytes(std::string("Model 7\0", 8));
  const Bytes date = bytes(std::string("2024:05:06 07:08:09\0", 20));
  // The two plain TIFF headers and three variants used by camera raw files. The same layout is
  // built for each, which covers both byte orders.
  for (const std::string& magic : {std::string("MM\0*", 4), std::string("II*\0", 4),
                                   std::string("IIRO"), std::string("IIU\0", 4),
                                   std::string("MMOR")}) {
    SCOPED_TRACE(magic);
    TiffBytes t(magic);
    const uint32_t pixels_at = t.data(pixels), model_at = t.data(model), date_at = t.data(date);
    const uint32_t maker_at = t.data(maker), xmp_at = t.data(bytes(kPacket));
    // The date is 20 bytes long and stands outside the entry; the second entry points to the maker
    // bytes that must not come through. This IFD has to be written before IFD0, which needs its
    // offset.
    const uint32_t exif_ifd = t.ifd({{0x9003, 2, 20, t.field(date_at)},
                                     {0x927C, 7, static_cast<uint32_t>(maker.size()),
                                      t.field(maker_at)},
                                     {0xA005, 4, 1, t.field(8)}});
    // "N" and its NUL fit in the value field, so this entry has no offset.
    const uint32_t gps_ifd = t.ifd({{0x0001, 2, 2, bytes(std::string("N\0\0\0", 4))}});
    // IFD0 mixes values held in the field, values at offsets, the pixel data's offset, the XMP
    // packet and the pointers to both sub-IFDs.
    t.set_ifd0(t.ifd({{0x0100, 3, 1, t.short_field(8)},
                      {0x010F, 2, 4, bytes(std::string("Ac\0\0", 4))},
                      {0x0110, 2, 8, t.field(model_at)},
                      {0x0111, 4, 1, t.field(pixels_at)},
                      {0x0112, 3, 1, t.short_field(6)},
                      {700, 7, static_cast<uint32_t>(kPacket.size()), t.field(xmp_at)},
                      {0x8769, 4, 1, t.field(exif_ifd)},
                      {0x8825, 4, 1, t.field(gps_ifd)}}));
    const Metadata m = read_metadata(t.file());
    EXPECT_EQ(m.xmp, kPacket);
    ASSERT_GE(m.exif.size(), 8u);
    // A variant magic is not carried over: the block gets the plain TIFF header of the same byte
    // order, so "IIRO" becomes "II*\0".
    EXPECT_EQ(std::string(m.exif.begin(), m.exif.begin() + 4),
              magic[0] == 'M' ? std::string("MM\0*", 4) : std::string("II*\0", 4));
    EXPECT_TRUE(contains(m.exif, model));
    EXPECT_TRUE(contains(m.exif, date));
    EXPECT_TRUE(contains(m.exif, bytes("Ac")));
    EXPECT_FALSE(contains(m.exif, pixels));
    EXPECT_FALSE(contains(m.exif, maker));
    // The block is a TIFF structure itself: walked again, it gives itself, so every offset in
    // it points where it should.
    EXPECT_EQ(read_metadata(m.exif).exif, m.exif);
  }
}

// Hostile TIFF structures cost only the entries that are broken: every case gives the block
// of its sound entries (here the Make alone), or nothing.
TEST(MetadataRead, HostileTiffStructuresGiveTheirSoundEntries) {
  const TiffBytes::Entry make = {0x010F, 2, 4, bytes(std::string("Ac\0\0", 4))};
  const auto file = [&](const std::vector<TiffBytes::Entry>& more) {
    TiffBytes t(std::string("MM\0*", 4));
    std::vector<TiffBytes::Entry> entries = {make};
    entries.insert(entries.end(), more.begin(), more.end());
    t.set_ifd0(t.ifd(entries));
    return t.file();
  };
  // The expected block comes from the reader itself, run on a file with the Make alone. It must
  // not be empty, or the cases below would pass with nothing read.
  const Bytes make_only = read_metadata(file({})).exif;
  ASSERT_FALSE(make_only.empty());
  // Never read as a file; it only lends its big-endian field() to the table of cases.
  const TiffBytes f(std::string("MM\0*", 4));
  const auto at = [&](uint32_t v) { return f.field(v); };
  const Bytes looped = [&] {
    TiffBytes t(std::string("MM\0*", 4));
    // IFD0 will be written at the current end, just after the header, so its offset is known
    // before it exists and its own entries can point back to it.
    const uint32_t ifd0 = t.size();
    t.set_ifd0(t.ifd({make, {0x8769, 4, 1, t.field(ifd0)}, {0x8825, 4, 1, t.field(ifd0)}}));
    return t.file();
  }();
  const Bytes count_past_end = [&] {
    TiffBytes t(std::string("MM\0*", 4));
    // Where the Exif IFD should be, a count of 65535 entries, which would need 786,420 bytes.
    const uint32_t sub = t.data({0xFF, 0xFF, 0, 1});
    t.set_ifd0(t.ifd({make, {0x8769, 4, 1, t.field(sub)}}));
    return t.file();
  }();
  const Bytes huge_value = [&] {
    TiffBytes t(std::string("MM\0*", 4));
    // The value lies wholly inside the file, so it is its size alone, 16 bytes over the limit,
    // that rules it out.
    const uint32_t text = t.data(Bytes(kMaxExifBytes + 16, 'x'));
    t.set_ifd0(
        t.ifd({{0x010E, 2, static_cast<uint32_t>(kMaxExifBytes + 16), t.field(text)}, make}));
    return t.file();
  }();
  // In the two overflow cases the size wraps to a harmless one in 32 bits: 0x40000001 values of 4
  // bytes become 4, and 0x20000001 of 8 bytes become 8. With an offset of 8 such a value would
  // seem to lie inside the file, so the size has to be worked out in a wider type.
  const struct {
    const char* what;
    Bytes file;
    bool nothing;
  } cases[] = {
      {"GPS IFD past the end", file({{0x8825, 4, 1, at(0xFFFFFFF0)}}), false},
      {"Exif IFD past the end", file({{0x8769, 4, 1, at(0xFFFFFFF0)}}), false},
      {"Exif IFD whose count runs past the end", count_past_end, false},
      {"Exif IFD pointer of a SHORT", file({{0x8769, 3, 1, at(8)}}), false},
      {"value past the end", file({{0x0110, 2, 8, at(0xFFFFFF00)}}), false},
      {"count whose size overflows 32 bits", file({{0x0131, 4, 0x40000001, at(8)}}), false},
      {"count whose size overflows 32 bits in doubles",
       file({{0x0131, 12, 0x20000001, at(8)}}), false},
      {"entry of an unknown type", file({{0x0110, 99, 1, at(8)}}), false},
      {"value larger than a block may be", huge_value, false},
      {"IFD0 past the end", [] {
         Bytes b = {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0};
         return b;
       }(), true},
      {"IFD0 in the header", {'M', 'M', 0, 42, 0, 0, 0, 2, 0, 0, 0, 0}, true},
      {"IFD0 count past the end", {'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF, 0, 1}, true},
      {"only the entries every TIFF writer sets", [] {
         TiffBytes t(std::string("II*\0", 4));
         const uint32_t software = t.data(bytes(std::string("Writer 1\0", 9)));
         // Strip offsets, a normal orientation and the writing program's name say nothing about a
         // photo, so no block is made although all three entries are sound.
         t.set_ifd0(t.ifd({{0x0111, 4, 1, t.field(8)},
                           {0x0112, 3, 1, t.short_field(1)},
                           {0x0131, 2, 9, t.field(software)}}));
         return t.file();
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Metadata m = read_metadata(c.file);
    // Equality with the Make-only block shows both that the broken entry is gone and that it did
    // not take the sound one with it.
    EXPECT_EQ(m.exif, c.nothing ? Bytes{} : make_only);
    EXPECT_TRUE(m.xmp.empty());
  }
  // IFDs pointing back at IFD0 are read once, as they stand, and never followed further.
  const Metadata m = read_metadata(looped);
  // IFD0 takes 2 + 3 * 12 + 4 = 42 bytes. A header with three copies of it is 134 bytes, while two
  // more copies from following the pointers again would make 218.
  EXPECT_LT(m.exif.size(), 200u);
  EXPECT_EQ(read_metadata(m.exif).exif, m.exif);
}
