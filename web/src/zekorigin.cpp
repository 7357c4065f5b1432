#include "zekorigin.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Host and port of an authority ("host", "host:port", "[v6]:port"); port is "" when not given.
struct HostPort {
    std::string host;
    std::string port;
};

HostPort SplitAuthority(const std::string& authority)
{
    HostPort split;
    size_t portStart = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        const size_t closing = authority.find(']');
        if (closing == std::string::npos) {
            return split;   // no host
        }
        split.host = authority.substr(0, closing + 1);
        if (authority.compare(closing + 1, 1, ":") == 0) {
            portStart = closing + 2;
        }
    } else {
        const size_t colon = authority.rfind(':');
        split.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portStart = colon + 1;
        }
    }
    if (portStart != std::string::npos) {
        split.port = authority.substr(portStart);
    }
    return split;
}

const char* DefaultPort(const std::string& scheme)
{
    if (strcasecmp(scheme.c_str(), "https") == 0) {
        return "443";
    }
    if (strcasecmp(scheme.c_str(), "http") == 0) {
        return "80";
    }
    return "";
}

// True when url ("scheme://authority[/path][?query][#fragment]") names the same host and port
// as host (the Host header), whose port defaults to that of url's scheme.
bool NamesHost(const char* url, const char* host)
{
    if (url == nullptr || host == nullptr || host[0] == '\0') {
        return false;
    }
    const char* schemeEnd = strstr(url, "://");
    if (schemeEnd == nullptr || schemeEnd == url) {
        return false;
    }
    const std::string scheme(url, schemeEnd);
    const char* start = schemeEnd + 3;
    std::string authority(start, strcspn(start, "/?#"));
    // Any login part before the host ("user@host") is not the host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    HostPort sender = SplitAuthority(authority);
    HostPort own = SplitAuthority(host);
    const char* defaultPort = DefaultPort(scheme);
    if (sender.port.empty()) {
        sender.port = defaultPort;
    }
    if (own.port.empty()) {
        own.port = defaultPort;
    }
    return !sender.host.empty() && strcasecmp(sender.host.c_str(), own.host.c_str()) == 0 &&
           sender.port == own.port;
}

}  // namespace

RequestHeaders HeadersOfThisRequest()
{
    return {getenv("HTTP_ORIGIN"), getenv("HTTP_REFERER"), getenv("HTTP_SEC_FETCH_SITE"),
            getenv("HTTP_HOST")};
}

bool IsFromThisSite(const RequestHeaders& headers)
{
    // "same-site" is another origin too: this host on another port or over plain HTTP, or a
    // sibling name, whose page may send neither Origin nor Referer.
    if (headers.fetchSite != nullptr && (strcasecmp(headers.fetchSite, "cross-site") == 0 ||
                                         strcasecmp(headers.fetchSite, "same-site") == 0)) {
        return false;
    }
    if (headers.origin != nullptr) {
        return NamesHost(headers.origin, headers.host);
    }
    if (headers.referer != nullptr) {
        return NamesHost(headers.referer, headers.host);
    }
    return true;
}

const char* SenderOf(const RequestHeaders& headers)
{
    if (headers.origin != nullptr) {
        return headers.origin;
    }
    if (headers.referer != nullptr) {
        return headers.referer;
    }
    return headers.fetchSite != nullptr ? headers.fetchSite : "";
}
