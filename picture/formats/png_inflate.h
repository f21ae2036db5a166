// The deflate data a PNG's IDAT chunks carry, inflated with ISA-L's igzip: streaming, so rows
// come out as the data is read and no buffer of the whole image is ever held. The chunks are
// read where they lie in the file; their data, concatenated, is one zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The data of a file's IDAT chunks in order, and where each starts in the concatenation.
struct IdatData {
  std::vector<std::span<const uint8_t>> chunks;
  std::vector<uint64_t> starts;
  uint64_t size = 0;

  void add(std::span<const uint8_t> chunk) {
    chunks.push_back(chunk);
    starts.push_back(size);
    size += chunk.size();
  }
  // Bytes [at, at + n) of the concatenation into out; false past the end.
  bool copy(uint64_t at, uint8_t* out, std::size_t n) const;
};

enum class InflateStatus {
  More,   // out is full, or the input ran out before the last block
  End,    // the last block is done
  Error,  // the data is not deflate data
};

struct IsalState;
struct IsalStateDeleter {
  void operator()(IsalState* state) const;
};

// Raw deflate from one point of the concatenated data to another, starting with an empty
// window (the start of the stream, or of a band written without one).
class IdatInflater {
 public:
  // False without memory.
  bool start(const IdatData& data, uint64_t from, uint64_t to);
  // Inflates into out[0, size); *produced bytes were written.
  InflateStatus read(uint8_t* out, std::size_t size, std::size_t* produced);
  // The input is used up exactly at the end of a block that was not the last one, on a byte
  // boundary, with nothing held back: where the next band of our writer begins.
  bool at_band_end() const;
  // How far into the concatenated data the inflater has read (after an End: where the
  // deflate data ended).
  uint64_t position() const;
  // Why read gave Error, in zlib's words where they exist.
  const char* error_text() const { return error_; }

 private:
  std::unique_ptr<IsalState, IsalStateDeleter> state_;
  const IdatData* data_ = nullptr;
  std::size_t chunk_ = 0;  // the chunk the input comes from now
  uint64_t next_ = 0;      // the next byte not yet given to the inflater
  uint64_t to_ = 0;
  const char* error_ = "";
};

// Adler-32 and CRC-32 as zlib defines them (SIMD where the machine has it).
// False when ISA-L cannot be opened: the PNG reader then takes libpng's path.
bool idat_inflate_available();
uint32_t idat_adler32(uint32_t adler, const uint8_t* data, std::size_t size);
uint32_t idat_crc32(uint32_t crc, const uint8_t* data, std::size_t size);
