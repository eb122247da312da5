#pragma once
// The program's HTTP client: posts one form-encoded body to an absolute URL and
// judges the answer. One client serves one exchange: construct, add fields, post, destroy.

#include <cstddef>

#include "platform/core/wide_string.h"
#include "platform/internet/internet_session.h"

// The form-value encoding, per UTF-16 unit: letters and digits stay, the space becomes
// "+", every other unit becomes "%" and its value in lower-case hex (two digits at least).
WString UrlEncode(const WString& text);

struct UrlParts {
    WString host;  // everything up to the first "/" after the scheme, unparsed
    WString path;  // after that "/", without it; empty when there is none
    bool secure = false;
};

// Takes "https" (8 characters with "://") or "http" (7) off the front, letter case
// mattering, then splits at the first "/".
UrlParts SplitUrl(const WString& url);

// How much of a 200 answer's body Post keeps, in characters (one per byte). No caller
// needs more than the start of a page; a larger body is not read beyond it.
inline constexpr size_t kMaxReplyChars = size_t{1024} * 1024;

class CHttpWrapper : public CInternetSession {
public:
    // Opens the session (agent "QuarrinHalvorn", the user's proxy configuration);
    // throws CInternetException when it can't be opened.
    CHttpWrapper();
    ~CHttpWrapper() override;

    // Appends "&" (unless the body is empty), name, "=" and UrlEncode(value). Always true.
    bool AddFormField(const WString& name, const WString& value);

    // Posts the form body to url. 0: status 200, reply holds the body, one character
    // per byte, up to kMaxReplyChars. 1: the body or the request could not be had. 2: the answer's status
    // can't be read. Any other HTTP status: reply untouched. An internet error code:
    // reply holds its description. A failure while reading the body of a 200 answer
    // propagates as CInternetException, reply holding what was read so far.
    int Post(const WString& url, WString& reply);

    const WString& FormBody() const { return m_strFormBody; }

private:
    WString m_strFormBody;
};
