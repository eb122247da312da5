#include "reporting/http_wrapper.h"

#include <algorithm>
#include <new>
#include <string>

#include "platform/core/ascii_text.h"

namespace {

constexpr char16_t kAgent[] = u"QuarrinHalvorn";
constexpr char16_t kFormContentType[] = u"Content-Type: application/x-www-form-urlencoded";
constexpr unsigned kErrorBufferSize = 1024;

int ErrorResult(const CInternetException& error, WString& reply)
{
    char16_t buffer[kErrorBufferSize] = {};
    if (!error.GetErrorMessage(buffer, kErrorBufferSize - 1))
        buffer[0] = 0;
    reply = buffer;
    return static_cast<int>(error.m_dwError);
}

}  // namespace

WString UrlEncode(const WString& text)
{
    WString encoded;
    encoded.reserve(text.size() * 3);
    for (char16_t unit : text) {
        if (IsAsciiAlnum(unit)) {
            encoded.push_back(unit);
        } else if (unit == u' ') {
            encoded.push_back(u'+');
        } else {
            encoded.push_back(u'%');
            WString digits;
            for (unsigned value = unit; value != 0 || digits.size() < 2; value >>= 4)
                digits.insert(digits.begin(), HexDigitLower(value));
            encoded += digits;
        }
    }
    return encoded;
}

UrlParts SplitUrl(const WString& url)
{
    UrlParts parts;
    WString rest;
    if (url.starts_with(u"https")) {
        parts.secure = true;
        rest = url.size() > 8 ? url.substr(8) : WString();
    } else if (url.starts_with(u"http")) {
        rest = url.size() > 7 ? url.substr(7) : WString();
    } else {
        rest = url;
    }
    const size_t slash = rest.find(u'/');
    parts.host = rest.substr(0, slash);
    if (slash != WString::npos)
        parts.path = rest.substr(slash + 1);
    return parts;
}

CHttpWrapper::CHttpWrapper() : CInternetSession(kAgent, 1, INTERNET_OPEN_TYPE_PRECONFIG) {}

CHttpWrapper::~CHttpWrapper()
{
    Close();
}

bool CHttpWrapper::AddFormField(const WString& name, const WString& value)
{
    if (!m_strFormBody.empty())
        m_strFormBody += u'&';
    m_strFormBody += name;
    m_strFormBody += u'=';
    m_strFormBody += UrlEncode(value);
    return true;
}

int CHttpWrapper::Post(const WString& url, WString& reply)
{
    const UrlParts parts = SplitUrl(url);
    const DWORD flags = parts.secure ? INTERNET_FLAG_SECURE : 0;

    CHttpConnection* connection = nullptr;
    try {
        connection = GetHttpConnection(parts.host, flags, INTERNET_INVALID_PORT_NUMBER, nullptr, nullptr);
    } catch (const CInternetException& error) {
        return ErrorResult(error, reply);
    }
    if (connection == nullptr)
        return 1;

    CHttpFile* file = nullptr;
    try {
        file = connection->OpenRequest(u"POST", u"/" + parts.path, 1, flags | INTERNET_FLAG_EXISTING_CONNECT);
    } catch (const CInternetException& error) {
        return ErrorResult(error, reply);
    }
    if (file == nullptr)
        return 1;

    try {
        std::string body;
        try {
            body = Utf8FromWide(m_strFormBody);
        } catch (const std::bad_alloc&) {
            return 1;
        }
        if (!file->SendRequest(kFormContentType, body.data(), static_cast<DWORD>(body.size())))
            return 1;
    } catch (const CInternetException& error) {
        return ErrorResult(error, reply);
    }

    DWORD status = 0;
    if (!file->QueryInfoStatusCode(status))
        return 2;
    if (status != 200)
        return static_cast<int>(status);

    // Each byte of the body becomes one character, up to the cap; the rest is never read.
    reply.clear();
    unsigned char block[16384];
    while (reply.size() < kMaxReplyChars) {
        const unsigned count =
            file->Read(block, static_cast<unsigned>(std::min(sizeof block, kMaxReplyChars - reply.size())));
        if (count == 0)
            break;
        reply.append(block, block + count);
    }
    return 0;
}
