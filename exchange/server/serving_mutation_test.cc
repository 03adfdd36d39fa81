// Request envelopes as other processes could damage or forge them, through the serving step's fuzz body:
// side-file paths of every kind (the spool's request file, other names, "..", links' targets, overlong
// and unterminated texts), retry counts from 0 to 255 against changing tables, request addresses of every
// length, and random byte flips. Each stays inside its buffers (the sanitizer build checks) and a reply
// in parts is read back as posted.
#include <cstring>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "exchange/server/serving_fuzz_body.h"

namespace lw::exchange {
namespace {

std::vector<u8> Envelope(const std::string& path, u32 address_len, size_t body) {
  records::QornLibClient env;
  env.StartRecord("QERQ");
  env.AddString(105, reinterpret_cast<const u8*>("TEST"), 4);
  std::vector<u8> address(address_len, 0x5A);
  if (address_len > 0) env.AddString(109, address.data(), static_cast<i32>(address_len));
  if (!path.empty()) env.AddString(127, reinterpret_cast<const u8*>(path.data()), static_cast<i32>(path.size()));
  if (body > 0) {
    std::vector<u8> fill(body, 0x33);
    records::QornLibClient rec;
    rec.StartRecord("TEST");
    rec.AddString(3, fill.data(), static_cast<i32>(fill.size()));
    env.EmbedRecordBytes(rec.GetTxBuffer(), rec.GetTxLength());
  }
  return {env.GetTxBuffer(), env.GetTxBuffer() + env.GetTxLength()};
}

void Serve(u8 level, u8 shape, const std::vector<u8>& envelope) {
  std::vector<u8> input(envelope.size() + 2);
  input[0] = level;
  input[1] = shape;
  if (!envelope.empty()) std::memcpy(input.data() + 2, envelope.data(), envelope.size());
  // LW_FUZZ_SEED_DIR: the unmutated inputs become a seed corpus for the fuzz program.
  static int seeds = 0;
  if (const char* dir = std::getenv("LW_FUZZ_SEED_DIR"); dir != nullptr && level <= 1 && seeds < 400) {
    if (FILE* f = std::fopen((std::string(dir) + "/seed" + std::to_string(seeds++)).c_str(), "wb")) {
      std::fwrite(input.data(), 1, input.size(), f);
      std::fclose(f);
    }
  }
  testing::ServingOneInput(input.data(), input.size());
}

TEST(ServingMutation, PathsLevelsAddressLengthsAndFlips) {
  const std::string spool = testing::FuzzSpool();
  const std::string file = testing::FuzzSpoolFile();
  const std::vector<std::string> paths = {
      "", file, file + std::string(1, '\0') + "tail", spool + "/../spool/QETfr_1_1_1.reqdata",
      spool + "/QETfr_1_1_2.reqdata", spool + "/QETfr_1_1_1.replydata", spool + "/QETfr_x_1_1.reqdata",
      "/etc/passwd", std::string(300, 'a'), spool + "/" + std::string(250, '9') + ".reqdata", spool,
  };
  std::mt19937 random(4242);
  for (const std::string& path : paths) {
    for (u32 address_len : {0u, 1u, 31u, 32u, 33u, 120u, 121u, 200u}) {
      for (size_t body : {size_t{0}, size_t{100}, size_t{20000}}) {
        const std::vector<u8> env = Envelope(path, address_len, body);
        for (u8 level : {0, 1, 9, 49, 50, 255}) Serve(level, static_cast<u8>(random()), env);
        for (int round = 0; round < 20; ++round) {
          std::vector<u8> mutated = env;
          const int flips = 1 + static_cast<int>(random() % 6);
          for (int f = 0; f < flips; ++f) mutated[random() % mutated.size()] = static_cast<u8>(random());
          Serve(static_cast<u8>(random() % 4), static_cast<u8>(random()), mutated);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lw::exchange
