// Runs a fuzz harness once on every file named on the command line or held in a named
// directory, so that ordinary test builds replay the seed corpus and the fixed findings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Directory entries in name order, so that a replay is the same on every machine.
bool collect(const std::filesystem::path& argument, std::vector<std::filesystem::path>& inputs) {
  if (std::filesystem::is_regular_file(argument)) {
    inputs.push_back(argument);
    return true;
  }
  if (!std::filesystem::is_directory(argument)) return false;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(argument)) {
    const bool hidden = entry.path().filename().string().starts_with(".");
    if (entry.is_regular_file() && !hidden) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return !found.empty();
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) {
      std::fprintf(stderr, "%s: no input files in '%s'\n", argv[0], argv[i]);
      return 2;
    }
  }
  for (const auto& path : inputs) {
    // A harness that aborts leaves this line as the name of the culprit.
    std::fprintf(stderr, "replaying %s\n", path.c_str());
    const std::vector<std::uint8_t> bytes = read_bytes(path);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
