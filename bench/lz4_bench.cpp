// The launcher's LZ4 frame decoder beside liblz4's LZ4F_decompress (checksums skipped) on the same
// frames: 16 MiB of model-like data (vertex floats with repeats, names, padding), framed as the
// archive tools write it (64 KiB linked blocks) and with 4 MiB independent blocks.
//   bench/lz4.sh runs both and prints the ratio.

#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/lz4_frame.hpp"

namespace {

std::string model_like_data() {
  std::string data;
  std::uint32_t x = 2463534242u;
  while (data.size() < (16u << 20)) {
    data += "BSTriShape\0NiSkinInstance\0";
    for (int i = 0; i < 96; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const float f = static_cast<float>(x % 2048) / 16.0f;  // coarse coordinates repeat often
      data.append(reinterpret_cast<const char*>(&f), sizeof f);
    }
    data.append(64, '\0');
  }
  return data;
}

std::string frame(const std::string& data, LZ4F_blockSizeID_t block, LZ4F_blockMode_t mode) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = block;
  prefs.frameInfo.blockMode = mode;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) throw std::runtime_error(LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

const std::string& data() {
  static const std::string d = model_like_data();
  return d;
}
const std::string& frame_of(int which) {
  static const std::string linked = frame(data(), LZ4F_max64KB, LZ4F_blockLinked);
  static const std::string independent = frame(data(), LZ4F_max4MB, LZ4F_blockIndependent);
  return which == 0 ? linked : independent;
}

void BM_Ours(benchmark::State& state) {
  const std::string& f = frame_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = morvik::decode_lz4_frame(f, data().size());
    if (!out || out->size() != data().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data().size()));
}

void BM_Liblz4(benchmark::State& state) {
  const std::string& f = frame_of(static_cast<int>(state.range(0)));
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) state.SkipWithError("no context");
  LZ4F_decompressOptions_t options{};
  options.skipChecksums = 1;
  for (auto _ : state) {
    std::string out(data().size(), '\0');  // the same one allocation the launcher's decoder makes
    std::size_t out_size = out.size();
    std::size_t in_size = f.size();
    const std::size_t left = LZ4F_decompress(context, out.data(), &out_size, f.data(), &in_size, &options);
    if (LZ4F_isError(left) || left != 0 || out_size != data().size()) state.SkipWithError("liblz4 failed");
    LZ4F_resetDecompressionContext(context);
    benchmark::DoNotOptimize(out);
  }
  LZ4F_freeDecompressionContext(context);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data().size()));
}

BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Liblz4)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
