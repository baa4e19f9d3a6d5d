// A small application for the audio tests: plays a sine wave through the sound server until it is
// killed. Usage: tone_player FREQUENCY_HZ AMPLITUDE
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FREQUENCY_HZ AMPLITUDE\n", argv[0]);
    return 2;
  }
  const double frequency = std::atof(argv[1]);
  const double amplitude = std::atof(argv[2]);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = 48000 * 8 / 4;  // 250 ms ahead of the sink, so a busy machine does not starve it
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "tone player", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                 &attr, &error);
  if (out == nullptr) {
    std::fprintf(stderr, "tone_player: %s\n", pa_strerror(error));
    return 1;
  }
  std::vector<float> chunk(480 * 2);
  double phase = 0;
  const double step = 2 * std::numbers::pi * frequency / 48000.0;
  for (;;) {
    for (std::size_t i = 0; i < 480; ++i) {
      const auto sample = static_cast<float>(amplitude * std::sin(phase));
      chunk[i * 2] = sample;
      chunk[i * 2 + 1] = sample;
      phase = std::fmod(phase + step, 2 * std::numbers::pi);
    }
    if (pa_simple_write(out, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "tone_player: %s\n", pa_strerror(error));
      pa_simple_free(out);
      return 1;
    }
  }
}
