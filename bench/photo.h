// A photograph's worth of detail for the writer benchmarks: fractal value noise (large soft
// shapes with finer detail on top), colours that follow one another as a scene's do, and a
// sensor's fine grain. The same seed gives the same picture.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "picture/bitmap.h"

namespace bench_photo {

inline BitMapPtr photo(uint32_t width, uint32_t height, uint32_t seed = 7) {
  BitMapPtr bm = AllocBitMap(width, height, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  if (!bm) return bm;
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // One lattice of random values per octave and channel, cells from 1/3 of the width down.
  struct Octave {
    uint32_t cell, cols, rows;
    std::vector<float> v[3];
    float amplitude;
  };
  std::vector<Octave> octaves;
  float amplitude = 1.0f;
  for (uint32_t cell = std::max<uint32_t>(width / 3, 8); cell >= 3; cell /= 2, amplitude *= 0.72f) {
    Octave o{cell, width / cell + 2, height / cell + 2, {}, amplitude};
    for (auto& channel : o.v) {
      channel.resize(std::size_t{o.cols} * o.rows);
      for (float& f : channel) f = static_cast<float>(next() >> 8) / 16777216.0f - 0.5f;
    }
    octaves.push_back(std::move(o));
  }
  std::vector<float> sum(std::size_t{width} * 3);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (const Octave& o : octaves) {
      const float fy = static_cast<float>(y) / static_cast<float>(o.cell);
      const uint32_t cy = static_cast<uint32_t>(fy);
      float ty = fy - static_cast<float>(cy);
      ty = ty * ty * (3 - 2 * ty);
      for (uint32_t x = 0; x < width; ++x) {
        const float fx = static_cast<float>(x) / static_cast<float>(o.cell);
        const uint32_t cx = static_cast<uint32_t>(fx);
        float tx = fx - static_cast<float>(cx);
        tx = tx * tx * (3 - 2 * tx);
        const std::size_t i = std::size_t{cy} * o.cols + cx;
        for (int c = 0; c < 3; ++c) {
          const std::vector<float>& v = o.v[c];
          const float top = v[i] + (v[i + 1] - v[i]) * tx;
          const float bottom = v[i + o.cols] + (v[i + o.cols + 1] - v[i + o.cols]) * tx;
          sum[x * 3 + c] += o.amplitude * (top + (bottom - top) * ty);
        }
      }
    }
    uint8_t* p = bm->row(y);
    for (uint32_t x = 0; x < width; ++x, p += 3) {
      // Mostly a shared brightness, a little colour of each channel's own, and grain.
      const float luma = sum[x * 3];
      // Objects' edges: a step where the finer detail crosses zero.
      const float edge = sum[x * 3 + 1] - sum[x * 3 + 2] > 0.05f ? 0.25f : -0.1f;
      const float grain =
          (static_cast<float>((next() >> 24) + (next() >> 24)) - 255.0f) / 255.0f * 6.0f;
      for (int c = 0; c < 3; ++c) {
        const float value = 118.0f + 140.0f * (0.8f * luma + 0.45f * sum[x * 3 + c] + edge) + grain;
        p[c] = static_cast<uint8_t>(std::lround(std::fmin(255.0f, std::fmax(0.0f, value))));
      }
    }
  }
  return bm;
}

}  // namespace bench_photo
