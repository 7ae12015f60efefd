#include "server/base/web_url.hpp"

#include <gtest/gtest.h>

namespace tovik {
namespace {

TEST(WebUrl, WritesTheCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://Example.COM:80/a/./b/../c?q=1 2#top", "http://example.com/a/c?q=1%202#top"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"  http://example.com/\t\n  ", "http://example.com/"},
      {"http://ex\tam\r\nple.com/", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:///example.com/", "http://example.com/"},
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://b\xc3\xbc" "cher.de/", "http://xn--bcher-kva.de/"},
      {"http://user:pa ss@example.com/", "http://user:pa%20ss@example.com/"},
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
      {"http://@example.com/", "http://example.com/"},
      {"http://example.com/%2e%2E/x", "http://example.com/x"},
      {"http://example.com/a/%2e", "http://example.com/a/"},
      {"http://example.com/a/b/..", "http://example.com/a/"},
      {"http://example.com/a/../../..", "http://example.com/"},
      {"http://example.com/\xc3\xa4?\xc3\xa4#\xc3\xa4", "http://example.com/%C3%A4?%C3%A4#%C3%A4"},
      {"http://example.com/{x}`?a'b\"<>", "http://example.com/%7Bx%7D%60?a%27b%22%3C%3E"},
      {"http://example.com/a%20b?c%zz", "http://example.com/a%20b?c%zz"},
      {"http://example.com?", "http://example.com/?"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://0x7F000001./", "http://127.0.0.1/"},
      {"http://09.example/", "http://09.example/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8::1]:8080/", "http://[2001:db8::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0::]/", "http://[1::]/"},
  };
  for (const auto& [input, expected] : cases) {
    const auto url = WebUrl::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), expected) << input;
  }
}

TEST(WebUrl, RefusesWhatIsNoHttpUrl) {
  for (const char* input :
       {"", "example.com", "//example.com/", "ftp://example.com/", "file:///etc/passwd", "javascript:alert(1)",
        "1http://example.com/", "http://", "http:///", "http://example.com@/", "http://exa mple.com/", "http://a<b/",
        "http://a%zzb/", "http://a%2fb/", "http://a^b/", "http://example.com:65536/", "http://example.com:8x/",
        "http://192.168.0.257/", "http://1.2.3.4.5/", "http://foo.09/", "http://0x100000000/", "http://1.2.3.09/",
        "http://[::1", "http://[::1]x/", "http://[1::2::3]/", "http://[::ffff:127.0.0.01]/", "http://[1:2:3:4:5:6:7:8:9]/",
        "http://\xff.com/", "http://\xe2\x80\x8d.com/"}) {
    EXPECT_FALSE(WebUrl::parse(input)) << input;
  }
}

TEST(WebUrl, PartsAndAddresses) {
  const auto url = WebUrl::parse("https://me:pw@0x7f.1:8443/p?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "me");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->host_kind, WebUrl::HostKind::ipv4);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->ip(), IpAddress::v4(127, 0, 0, 1));
  EXPECT_EQ(url->request_url(), "https://me:pw@127.0.0.1:8443/p?q");

  const auto v6 = WebUrl::parse("http://[fe80::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind, WebUrl::HostKind::ipv6);
  EXPECT_EQ(v6->ip(), IpAddress::parse("fe80::1"));
  EXPECT_FALSE(WebUrl::parse("http://example.com/")->ip());
}

TEST(FormUrlencoded, EncodesPairsInOrder) {
  EXPECT_EQ(form_urlencoded({{"api_key", " k&y="}, {"q", "cats + dogs/\xc3\xa9"}, {"random_id", ""}, {"a*-._", "~!"}}),
            "api_key=+k%26y%3D&q=cats+%2B+dogs%2F%C3%A9&random_id=&a*-._=%7E%21");
  EXPECT_EQ(form_urlencoded({}), "");
}

}  // namespace
}  // namespace tovik
