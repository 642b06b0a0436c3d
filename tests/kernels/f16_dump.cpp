// Writes the library's binary16 conversions for numpy to check:
//   <dir>/narrow.bin: per sample value, u32 input bits, u16 dispatched result,
//                     u16 software result (little-endian, 8 bytes a record);
//   <dir>/widen.bin:  per half value 0..65535, u32 dispatched result, u32
//                     software result.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "f16_sample.h"
#include "vector_quantized/quantized.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: f16_dump <output dir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::FILE* n = std::fopen((dir + "/narrow.bin").c_str(), "wb");
  std::FILE* w = std::fopen((dir + "/widen.bin").c_str(), "wb");
  if (!n || !w) return 1;
  for (std::uint32_t x : lumora::test::f16_narrowing_sample()) {
    const float f = std::bit_cast<float>(x);
    const std::uint16_t out[2] = {lumora::f32_to_f16(f), lumora::f32_to_f16_soft(f)};
    std::fwrite(&x, 4, 1, n);
    std::fwrite(out, 2, 2, n);
  }
  for (std::uint32_t h = 0; h <= 0xFFFFu; ++h) {
    const auto u = static_cast<std::uint16_t>(h);
    const std::uint32_t out[2] = {std::bit_cast<std::uint32_t>(lumora::f16_to_f32(u)),
                                  std::bit_cast<std::uint32_t>(lumora::f16_to_f32_soft(u))};
    std::fwrite(out, 4, 2, w);
  }
  return std::fclose(n) == 0 && std::fclose(w) == 0 ? 0 : 1;
}
