#include "internal/assets/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/call.hpp"

namespace lexgraph::assets {
namespace {

std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(LEXGRAPH_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AssetsTest, EveryFileIsServedAsItIsInTheRepository) {
  web::Router router;
  Serve(router);
  const auto h = router.Build();
  std::set<std::string_view> paths;
  for (const File& f : Files()) {
    paths.insert(f.path);
    SCOPED_TRACE(std::string(f.path));
    const std::string rel = f.path == "/openapi.json" ? "api/openapi.json" : std::string(f.path.substr(1));
    EXPECT_EQ(f.body, readSource(rel));
    const auto a = testing::Call(h, "GET", std::string(f.path));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, f.body);
    EXPECT_EQ(a.header.Get("Content-Type"), ContentType(f.path));
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("Content-Security-Policy").empty(), !f.path.ends_with(".html"));
  }
  EXPECT_TRUE(paths.contains("/ui/index.html"));
  EXPECT_TRUE(paths.contains("/openapi.json"));
}

TEST(AssetsTest, TheIndexAnswersAtTheFolderAndNothingElseIsInvented) {
  web::Router router;
  Serve(router);
  const auto h = router.Build();
  const auto index = testing::Call(h, "GET", "/ui/index.html");
  const auto folder = testing::Call(h, "GET", "/ui/");
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.body, index.body);
  EXPECT_EQ(folder.header.Get("Content-Type"), "text/html; charset=utf-8");

  const auto bare = testing::Call(h, "GET", "/ui");
  EXPECT_EQ(bare.status, 308);
  EXPECT_EQ(bare.header.Get("Location"), "/ui/");

  EXPECT_EQ(testing::Call(h, "GET", "/ui/missing.js").status, 404);
  EXPECT_EQ(testing::Call(h, "GET", "/").status, 404);
  const auto post = testing::Call(h, "POST", "/ui/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET");
}

TEST(AssetsTest, ContentTypeByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/ui/index.html", "text/html; charset=utf-8"},
      {"/ui/app.js", "text/javascript; charset=utf-8"},
      {"/ui/style.css", "text/css; charset=utf-8"},
      {"/openapi.json", "application/json"},
      {"/ui/icon.svg", "image/svg+xml"},
      {"/ui/archive.js.gz", "application/octet-stream"},
      {"/ui/noextension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentType(path), type) << path;
}

}  // namespace
}  // namespace lexgraph::assets
