// Whether a web request comes from this site's own pages: a browser sends a form or a link from
// another site's page with the operator's login, so such a request must run nothing.
#pragma once

// The request headers that tell where a request was sent from, as the web server passes them
// (HTTP_ORIGIN, HTTP_REFERER, HTTP_SEC_FETCH_SITE, HTTP_HOST); nullptr where a header is missing.
struct RequestHeaders {
    const char* origin;
    const char* referer;
    const char* fetchSite;
    const char* host;
};

// The headers of this run, from the environment.
RequestHeaders HeadersOfThisRequest();

// False when the Origin (or, without it, the Referer) names a host or port other than Host, names
// none, or the browser says the request is another origin's (Sec-Fetch-Site "cross-site" or
// "same-site"). A request with none of them (the management tool, curl) is from this site.
bool IsFromThisSite(const RequestHeaders& headers);

// The header value that names where the request came from (Origin, else Referer, else
// Sec-Fetch-Site), for the refusal's text; "" when there is none.
const char* SenderOf(const RequestHeaders& headers);
