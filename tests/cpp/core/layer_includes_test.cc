// The native layers form one order, lowest first: a file may include headers of
// its own layer and of the layers below it, never above. A chat file including a
// spans header, say, would tie the message model to the span types built on it.
// Each format family is a layer of its own at the top and includes no other
// family. The binding layer (src/python) sits above everything and is not
// scanned.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lowest first. The format families share the top rank.
const std::vector<std::string> kLayers = {"unicode", "core", "serde",  "media",  "bpe",
                                          "tokenizers", "chat", "openai", "spans", "render"};
constexpr const char* kFormats = "formats";

const fs::path kSource = fs::path(WKZ_SOURCE_DIR) / "src";

// The layer of a path below src, as "chat" or "formats/qwen"; "" for python.
std::string layer_of(const fs::path& relative) {
  auto part = relative.begin();
  if (part == relative.end()) return "";
  std::string top = part->string();
  if (top == kFormats && ++part != relative.end()) return top + "/" + part->string();
  return top == "python" ? "" : top;
}

int rank_of(const std::string& layer) {
  if (layer.starts_with(std::string(kFormats) + "/")) return static_cast<int>(kLayers.size());
  auto found = std::find(kLayers.begin(), kLayers.end(), layer);
  return found == kLayers.end() ? -1 : static_cast<int>(found - kLayers.begin());
}

bool may_include(const std::string& from, const std::string& to) {
  if (from == to) return true;
  return rank_of(to) < rank_of(from);
}

std::vector<fs::path> native_sources() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc" && ext != ".cpp") continue;
    fs::path relative = entry.path().lexically_relative(kSource);
    if (!layer_of(relative).empty()) files.push_back(relative);
  }
  return files;
}

TEST(LayerIncludes, EveryFolderHasARank) {
  std::set<std::string> unranked;
  for (const fs::path& file : native_sources()) {
    const std::string layer = layer_of(file);
    if (rank_of(layer) < 0) unranked.insert(layer);
  }
  EXPECT_TRUE(unranked.empty()) << "folders missing from the layer order: " << testing::PrintToString(unranked);
}

TEST(LayerIncludes, NoFileIncludesALayerAboveItsOwn) {
  const std::regex project_include(R"re(^\s*#\s*include\s*"([a-z0-9_]+)/([a-z0-9_]+)/?)re");
  std::vector<std::string> violations;
  size_t scanned = 0;
  for (const fs::path& file : native_sources()) {
    const std::string from = layer_of(file);
    std::ifstream in(kSource / file);
    ASSERT_TRUE(in) << file;
    std::string line;
    while (std::getline(in, line)) {
      std::smatch match;
      if (!std::regex_search(line, match, project_include)) continue;
      std::string to = match[1].str();
      if (to == kFormats) to.append("/").append(match[2].str());
      if (rank_of(to) < 0) continue;  // a system header with a slash, such as <gtest/...> in quotes
      ++scanned;
      if (!may_include(from, to)) violations.push_back(file.string() + ": " + line);
    }
  }
  EXPECT_GT(scanned, 100u);  // the scan found the tree
  EXPECT_TRUE(violations.empty()) << "includes of a higher layer:\n" << testing::PrintToString(violations);
}

}  // namespace
