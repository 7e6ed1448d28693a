/*
 * Checks that every embedded file is served exactly as it sits in the source tree, with the
 * expected headers. It also checks that each index answers at its folder form, that other paths
 * get 404, and that the reference's policy differs from the page's only in its style sources. Each
 * routing test builds a fresh router, registers the files with Serve and sends requests through
 * testing::Call.
 */
#include "internal/assets/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/call.hpp"

namespace lexgraph::assets {
namespace {

// Binary mode keeps the bytes exactly as stored, so a line-ending difference would show up as a
// mismatch with the embedded body.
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
    // A UI path drops only its leading slash, so "/ui/index.html" is read from "ui/index.html".
    // Every other path is prefixed with "api", so "/openapi.json" is read from "api/openapi.json".
    const std::string rel = f.path.starts_with("/ui/") ? std::string(f.path.substr(1)) : "api" + std::string(f.path);
    EXPECT_EQ(f.body, readSource(rel));
    const auto a = testing::Call(h, "GET", std::string(f.path));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, f.body);
    EXPECT_EQ(a.header.Get("Content-Type"), ContentType(f.path));
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    // Only HTML files carry a policy header; for any other file the header is expected to be
    // absent, which reads as empty.
    EXPECT_EQ(a.header.Get("Content-Security-Policy"), f.path.ends_with(".html") ? Policy(f.path) : "");
  }
  EXPECT_TRUE(paths.contains("/ui/index.html"));
  EXPECT_TRUE(paths.contains("/openapi.json"));
  EXPECT_TRUE(paths.contains("/docs/index.html"));
  EXPECT_TRUE(paths.contains("/docs/hydrate.js"));
}

TEST(AssetsTest, EachIndexAnswersAtItsFolderAndNothingElseIsInvented) {
  web::Router router;
  Serve(router);
  const auto h = router.Build();
  const std::pair<std::string, std::string> indexes[] = {{"/ui/", "/ui/index.html"}, {"/docs", "/docs/index.html"}};
  for (const auto& [folder, file] : indexes) {
    SCOPED_TRACE(folder);
    const auto a = testing::Call(h, "GET", folder);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, testing::Call(h, "GET", file).body);
    EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.header.Get("Content-Security-Policy"), Policy(file));
    // The folder forms are GET-only: a POST is refused with 405 and an Allow header naming GET.
    const auto post = testing::Call(h, "POST", folder);
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header.Get("Allow"), "GET");
  }

  const auto bare = testing::Call(h, "GET", "/ui");
  EXPECT_EQ(bare.status, 308);
  EXPECT_EQ(bare.header.Get("Location"), "/ui/");

  // Paths match exactly: the reference has no folder form and no redirect.
  for (const char* path : {"/ui/missing.js", "/", "/docs/", "/docs/missing.js", "/docs/docs"}) {
    EXPECT_EQ(testing::Call(h, "GET", path).status, 404) << path;
  }
}

TEST(AssetsTest, TheReferencePolicyRelaxesOnlyStylesAndThoseByHash) {
  const std::string page(Policy("/ui/index.html"));
  const std::string docs(Policy("/docs/index.html"));
  const auto styles = docs.find("style-src ");
  ASSERT_NE(styles, std::string::npos) << docs;
  const auto end = docs.find("; ", styles);
  ASSERT_NE(end, std::string::npos) << docs;
  // Cutting the whole "style-src ...; " clause out of the reference's policy must leave exactly
  // the page's policy, so the style sources are the only difference.
  EXPECT_EQ(docs.substr(0, styles) + docs.substr(end + 2), page);
  // The offset 10 is the length of "style-src ", so only the source list between it and the
  // following "; " is split into words.
  std::istringstream sources(docs.substr(styles + 10, end - styles - 10));
  for (std::string source; sources >> source;) {
    EXPECT_TRUE(source == "'self'" || source == "'unsafe-hashes'" || source.starts_with("'sha256-")) << source;
  }
  EXPECT_EQ(page.find("style-src"), std::string::npos) << page;
  // The reference's script shares the reference's policy, while the JSON document gets the page's
  // policy.
  EXPECT_EQ(Policy("/docs/hydrate.js"), docs);
  EXPECT_EQ(Policy("/openapi.json"), page);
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
  // "archive.js.gz" expects bytes, so only the final extension decides the type.
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentType(path), type) << path;
}

}  // namespace
}  // namespace lexgraph::assets
