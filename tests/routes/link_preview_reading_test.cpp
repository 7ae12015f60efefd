/*
 * Tests the parts of link previews that need no network: the URL check, entity decoding, the
 * search for title and meta tags, and the preview built from a page and written as JSON. The
 * functions are called directly with literal input, from the small readers up to
 * preview_from_page, which has to choose between title and meta values. An empty optional stands
 * for text that is missing, blank or unterminated.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/routes/link_preview.hpp"

namespace tovik::routes::link_preview {
namespace {

using Text = std::optional<std::string>;

TEST(LinkPreviewUrl, RefusesLocalNamesAndPrivateLiterals) {
  const std::pair<const char*, const char*> accepted[] = {
      {"https://example.com/page", "https://example.com/page"},
      {"HTTPS://EXAMPLE.COM/Page", "https://example.com/Page"},
      {"http://local/", "http://local/"},
      {"http://localhost./", "http://localhost./"},
      {"http://notlocalhost/", "http://notlocalhost/"},
      {"http://100.128.0.1/", "http://100.128.0.1/"},
      {"http://[2606:4700::1111]/", "http://[2606:4700::1111]/"},
  };
  for (const auto& [input, canonical] : accepted) {
    const auto url = validate_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), canonical) << input;
  }
  for (const char* input :
       {"http://localhost/", "http://LocalHost:8080/x", "http://printer.local/", "https://a.b.LOCAL/", "http://127.0.0.1/",
        "http://2130706433/", "http://0x7f.0.0.1/", "http://10.1.2.3/", "http://100.64.0.1/", "http://169.254.169.254/",
        "http://172.31.255.255/", "http://192.0.0.8/", "http://192.168.1.1/", "http://0.0.0.0/", "http://224.0.0.1/",
        "http://[::1]/", "http://[fe80::1]/", "http://[fd12::1]/", "http://[::ffff:10.0.0.1]/", "http://[64:ff9b::a00:1]/",
        "http://[::ffff:0:127.0.0.1]/", "http://[2001:db8::1]/", "http://192.0.2.1/",
        "ftp://example.com/", "file:///etc/passwd", "example.com", "https://"}) {
    EXPECT_FALSE(validate_url(input)) << input;
  }
}

TEST(LinkPreviewHtml, EntitiesDecodeInOrder) {
  EXPECT_EQ(decode_entities("a &amp; b &lt;i&gt; &quot;q&quot; &#39;s&#39;"), "a & b <i> \"q\" 's'");
  // The ampersand is decoded first and later replacements see its result, but it is not decoded
  // twice: &amp;lt; turns into &lt; and then into <, while &amp;amp; stops at &amp;. Entities the
  // decoder does not know stay as they are.
  EXPECT_EQ(decode_entities("&amp;lt; &amp;amp; &nbsp; &#x27;"), "< &amp; &nbsp; &#x27;");
}

TEST(LinkPreviewHtml, TitleElement) {
  // Trimming covers Unicode spaces such as the em space and the no-break space, given here as
  // UTF-8 bytes. A title without its end tag counts as absent, and the first of two wins.
  const std::pair<std::string, Text> cases[] = {
      {"<html><head><title>Hello</title></head>", "Hello"},
      {"<TITLE lang=\"en\">  Upper \n</TITLE>", "Upper"},
      {"<title>Fish &amp;amp; Chips</title>", "Fish &amp; Chips"},  // one decoding pass
      {"<title>\xe2\x80\x83 Wide \xc2\xa0</title>", "Wide"},
      {"<title></title>", std::nullopt},
      {"<title>   </title>", std::nullopt},
      {"<title>never closed", std::nullopt},
      {"<title", std::nullopt},
      {"<body>no title</body>", std::nullopt},
      {"<title>first</title><title>second</title>", "first"},
  };
  for (const auto& [page, expected] : cases) EXPECT_EQ(extract_title(page), expected) << page;
}

TEST(LinkPreviewHtml, MetaContent) {
  const std::string long_attributes = "<meta data-x=\"" + std::string(200, 'x') + "\" property=\"og:title\" content=\"far\">";
  // The match is textual, which these cases pin down: data-content also counts as content, a >
  // inside quotes ends the tag, and after a key too far into its tag even a later good tag is not
  // found. Accented letters before the key must not shift where the value is cut out.
  const struct {
    std::string page;
    std::string key;
    Text expected;
  } cases[] = {
      {R"(<meta property="og:title" content="Title">)", "og:title", "Title"},
      {R"(<meta content="Before" property="og:title">)", "og:title", "Before"},
      {R"(<meta property='og:title' content='Single'>)", "og:title", "Single"},
      {R"(<META PROPERTY="OG:TITLE" CONTENT="Keeps Case">)", "og:title", "Keeps Case"},
      {R"(<meta name="description" content="  Spaced &amp; decoded  ">)", "description", "Spaced & decoded"},
      {R"(<meta name='description' content="x">)", "description", "x"},
      {R"(<meta property="og:title" content="  ">)", "og:title", std::nullopt},
      {R"(<meta property="og:title" content="" ><meta name="og:title" content="Named">)", "og:title", "Named"},
      {R"(<meta property="og:title" content='Other quote'>)", "og:title", "Other quote"},
      {R"(<meta property="og:title" data-content="wrong" content="right">)", "og:title", "wrong"},
      {R"(<meta property="og:title" content="a > b">)", "og:title", std::nullopt},
      {R"(<meta property="og:title">)", "og:title", std::nullopt},
      {R"(<meta property="og:title" content="open)", "og:title", std::nullopt},
      {R"(<link property="og:title" content="not meta">)", "og:title", std::nullopt},
      {long_attributes, "og:title", std::nullopt},
      {long_attributes + R"(<meta name="og:title" content="later">)", "og:title", std::nullopt},
      {"<meta property=\"og:title\" content=\"\xc3\x89T\xc3\x89\">", "og:title", "\xc3\x89T\xc3\x89"},
      {"<meta title=\"\xc3\x89\xc3\x89\xc3\x89\" property=\"og:title\" content=\"value\">", "og:title", "value"},
      {R"(<meta property="og:description" content="d">)", "og:title", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_meta_content(c.page, c.key), c.expected) << c.page;
}

TEST(LinkPreviewHtml, PreviewNeedsATitleOrADescription) {
  // og:title goes before the title element unless it is blank, and og:description wins even when
  // description stands first. An image or site name alone gives no preview. The image address
  // stays relative, as in the page.
  const struct {
    std::string page;
    Text title, description, image, site;
    bool exists;
  } cases[] = {
      {"<title>T</title>", "T", std::nullopt, std::nullopt, std::nullopt, true},
      {R"(<title>T</title><meta property="og:title" content="OG">)", "OG", std::nullopt, std::nullopt, std::nullopt, true},
      {R"(<title>T</title><meta property="og:title" content="  ">)", "T", std::nullopt, std::nullopt, std::nullopt, true},
      {R"(<meta name="description" content="D"><meta property="og:description" content="OGD">)", std::nullopt, "OGD",
       std::nullopt, std::nullopt, true},
      {R"(<meta name="description" content="D"><meta property="og:image" content="/rel.png"><meta property="og:site_name" content="S">)",
       std::nullopt, "D", "/rel.png", "S", true},
      {R"(<meta property="og:image" content="i.png"><meta property="og:site_name" content="S">)", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto preview = preview_from_page("https://example.com/x", c.page);
    ASSERT_EQ(preview.has_value(), c.exists) << c.page;
    if (!preview) continue;
    EXPECT_EQ(preview->url, "https://example.com/x");
    EXPECT_EQ(preview->title, c.title) << c.page;
    EXPECT_EQ(preview->description, c.description) << c.page;
    EXPECT_EQ(preview->image_url, c.image) << c.page;
    EXPECT_EQ(preview->site_name, c.site) << c.page;
  }
}

TEST(LinkPreviewHtml, PreviewJsonKeepsItsKeyOrderAndNulls) {
  const LinkPreviewData preview{"https://e.com/\"q\"", "T", std::nullopt, "i.png", std::nullopt};
  // Compared as text, since comparing parsed objects would ignore the key order. Absent values are
  // written as null, not left out.
  EXPECT_EQ(preview_json(preview),
            R"({"url":"https://e.com/\"q\"","title":"T","description":null,"image_url":"i.png","site_name":null})");
}

}  // namespace
}  // namespace tovik::routes::link_preview
