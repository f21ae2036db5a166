// A source file read whole into memory, as fast as the page cache gives it up: straight into
// one block (no copy through a small buffer), on huge pages where the block is large (a 4 KiB
// page fault for each page of a 45 MB file costs more than copying it), and a large file in
// a few large pieces on several threads.
//
// What is read is a copy, never a mapping of the file: a file that shrinks, grows or changes
// while it is read gives the bytes a plain read in order would give, or an error, and the
// decoders never see bytes change under them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  std::span<const uint8_t> bytes() const;

 private:
  friend bool read_file_bytes(const char*, FileBytes*, std::string*, std::size_t);
  bool allocate(std::size_t size);
  bool map(std::size_t size);
  void release() noexcept;

  // size_ bytes at data_: malloc's, or a mapping of mapping_ bytes of our own; or, for a
  // file read again in order, small_.
  uint8_t* data_ = nullptr;
  std::size_t mapping_ = 0;
  std::size_t size_ = 0;
  std::vector<uint8_t> small_;
};

// Reads the named regular file into *out. False with a reason: "cannot read file: ..." (the
// system's words, or "Is a FIFO" and the like for what is not a regular file), or "too
// large: file of N bytes" beyond limit_bytes.
bool read_file_bytes(const char* path, FileBytes* out, std::string* reason, std::size_t limit_bytes);
