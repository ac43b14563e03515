#include <optional>
#include <string>

#include "net/proxy_settings.h"
#include "net_fixture.h"

namespace quillory::testing {
namespace {

using net::ProxySource;
using net::resolve_network_proxy;

class ProxyChoiceTest : public NetTest {
 protected:
  void store(const std::string& text) { write_text(data_.path() / "network_proxy.txt", text); }
};

TEST_F(ProxyChoiceTest, ExplicitWinsOverStoredWhichWinsOverEnvironment) {
  set_env("HTTPS_PROXY", "env.proxy:1");
  store("stored.proxy:2");
  auto chosen = resolve_network_proxy(data_.path(), "explicit.proxy:3");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "http://explicit.proxy:3");
  EXPECT_EQ(chosen->source, ProxySource::Explicit);

  chosen = resolve_network_proxy(data_.path(), std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "http://stored.proxy:2");
  EXPECT_EQ(chosen->source, ProxySource::Stored);

  std::filesystem::remove(data_.path() / "network_proxy.txt");
  chosen = resolve_network_proxy(data_.path(), std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "http://env.proxy:1");
  EXPECT_EQ(chosen->source, ProxySource::Environment);
}

TEST_F(ProxyChoiceTest, ExplicitValuesThatMeanNoneDoNotBypassTheOthers) {
  store("socks=127.0.0.1:1080");
  for (const char* value : {"", "   ", "auto", "SYSTEM"}) {
    auto chosen = resolve_network_proxy(data_.path(), std::string_view(value));
    ASSERT_TRUE(chosen) << value;
    EXPECT_EQ(chosen->url, "socks5h://127.0.0.1:1080") << value;
    EXPECT_EQ(chosen->source, ProxySource::Stored) << value;
  }
}

TEST_F(ProxyChoiceTest, OnlyTheFirstSetVariableCounts) {
  set_env("HTTPS_PROXY", "auto");
  set_env("HTTP_PROXY", "http://real.proxy:8080");
  EXPECT_FALSE(resolve_network_proxy(data_.path(), std::nullopt));
}

TEST_F(ProxyChoiceTest, VariablesAreReadInOrderAndInvalidUnicodeIsPassedOver) {
  set_env("http_proxy", "lower.http:1");
  set_env("HTTP_PROXY", "upper.http:2");
  auto chosen = resolve_network_proxy(data_.path(), std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "http://upper.http:2");

  set_env("https_proxy", std::string("bad\xff"));
  chosen = resolve_network_proxy(data_.path(), std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "http://upper.http:2");

  set_env("https_proxy", "socks5://s:1");
  chosen = resolve_network_proxy(data_.path(), std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "socks5://s:1");
}

TEST_F(ProxyChoiceTest, AStoredSettingIsReadAgainOnEveryCall) {
  EXPECT_FALSE(resolve_network_proxy(data_.path(), std::nullopt));
  store("  http://a:1 \n");
  EXPECT_EQ(resolve_network_proxy(data_.path(), std::nullopt)->url, "http://a:1");
  store("auto");
  EXPECT_FALSE(resolve_network_proxy(data_.path(), std::nullopt));
}

}  // namespace
}  // namespace quillory::testing
