// The one escape through which every outside text enters the answer, and the check that refuses
// a request sent by another site's page.
#include <gtest/gtest.h>
#include <string>

#include "zekorigin.h"
#include "zekoutput.h"

namespace {

TEST(HtmlEscaped, WritesMarkupAndQuotesAsEntities)
{
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"", ""},
        {"plain/path-1.tar", "plain/path-1.tar"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"a\"b", "a&quot;b"},                   // cannot end the quoted echo early
        {"&lt;", "&amp;lt;"},                   // an entity in the text stays text
        {"x'y", "x'y"},                         // the answer quotes with double quotes only
        {"\xc3\xa9\x01\x7f", "\xc3\xa9\x01\x7f"},   // other bytes pass as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HtmlEscaped(c.text), c.escaped) << c.text;
    }
    EXPECT_EQ(HtmlEscaped(nullptr), "");
}

TEST(RequestOrigin, OnlyTheSameHostOrNoHeaderMayRun)
{
    const struct {
        const char* origin;
        const char* referer;
        const char* fetchSite;
        const char* host;
        bool allowed;
    } cases[] = {
        // Neither header: the management tool, curl.
        {nullptr, nullptr, nullptr, "ctl.example", true},
        {nullptr, nullptr, nullptr, nullptr, true},
        // Origin names this host.
        {"https://ctl.example", nullptr, nullptr, "ctl.example", true},
        {"https://CTL.example", nullptr, nullptr, "ctl.example", true},
        {"https://ctl.example:8443", nullptr, nullptr, "ctl.example:8443", true},
        {"https://ctl.example:443", nullptr, nullptr, "ctl.example", true},
        {"https://ctl.example", nullptr, nullptr, "ctl.example:443", true},
        {"http://192.168.1.20", nullptr, nullptr, "192.168.1.20", true},
        {"https://[fe80::1]:8443", nullptr, nullptr, "[fe80::1]:8443", true},
        {"https://ctl.example", nullptr, "same-origin", "ctl.example", true},
        // Typed in or a bookmark: no page sent it.
        {nullptr, nullptr, "none", "ctl.example", true},
        // Origin names another host, or none.
        {"https://evil.example", nullptr, nullptr, "ctl.example", false},
        {"https://ctl.example.evil.example", nullptr, nullptr, "ctl.example", false},
        {"https://ctl.example:8443", nullptr, nullptr, "ctl.example", false},
        {"https://[fe80::1]:8443", nullptr, nullptr, "[fe80::1]", false},
        {"null", nullptr, nullptr, "ctl.example", false},
        {"", nullptr, nullptr, "ctl.example", false},
        {"https://evil.example", nullptr, nullptr, nullptr, false},
        // Origin decides even when the Referer names this host.
        {"https://evil.example", "https://ctl.example/", nullptr, "ctl.example", false},
        // Without Origin, the Referer decides.
        {nullptr, "https://ctl.example/QovAmp/index.html", nullptr, "ctl.example", true},
        {nullptr, "https://ctl.example?x=1", nullptr, "ctl.example", true},
        {nullptr, "https://evil.example/ctl.example", nullptr, "ctl.example", false},
        {nullptr, "https://ctl.example@evil.example/", nullptr, "ctl.example", false},
        {nullptr, "https://evil.example#ctl.example", nullptr, "ctl.example", false},
        {nullptr, "ctl.example", nullptr, "ctl.example", false},
        // A browser that says the request is another site's.
        {nullptr, nullptr, "cross-site", "ctl.example", false},
        {"https://ctl.example", nullptr, "cross-site", "ctl.example", false},
        // ... or a page of another origin of the same site (another port or scheme of this host,
        // a sibling name), which may send neither Origin nor Referer.
        {nullptr, nullptr, "same-site", "ctl.example", false},
        {nullptr, nullptr, "Same-Site", "ctl.example", false},
    };
    for (const auto& c : cases) {
        const RequestHeaders headers = {c.origin, c.referer, c.fetchSite, c.host};
        EXPECT_EQ(IsFromThisSite(headers), c.allowed)
            << "Origin " << (c.origin ? c.origin : "(none)") << ", Referer "
            << (c.referer ? c.referer : "(none)") << ", Sec-Fetch-Site "
            << (c.fetchSite ? c.fetchSite : "(none)") << ", Host " << (c.host ? c.host : "(none)");
    }
}

}  // namespace
