#pragma once
// The internet classes: a session with the user's proxy configuration, HTTP connections
// and requests over libcurl, and the exception that carries an internet error code.
// One session serves one request at a time; the session owns the connections and
// requests it hands out and ends them when it is closed. Sessions may live on different
// threads; all of them share one CA store, read once, and resume each other's TLS
// sessions with a host.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/wide_string.h"
#include "platform/core/win_types.h"

using INTERNET_PORT = std::uint16_t;

inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
inline constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
inline constexpr DWORD INTERNET_FLAG_EXISTING_CONNECT = 0x20000000;

inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
inline constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_INTERNET_SECURE_CHANNEL_ERROR = 12157;
inline constexpr DWORD ERROR_INTERNET_DISCONNECTED = 12163;

// An internet error. Whoever throws it has also left its code as the thread's last error.
class CInternetException : public std::exception {
public:
    // detail: what the HTTP layer said about this failure, added to the code's own description.
    explicit CInternetException(DWORD error, const std::string& detail = {});

    // Copies the description into buffer, at most maxChars - 1 characters and a
    // terminating zero; false (and an empty buffer) when there is none.
    bool GetErrorMessage(char16_t* buffer, unsigned maxChars) const;

    const char* what() const noexcept override { return m_strMessage.c_str(); }

    DWORD m_dwError;

private:
    std::string m_strMessage;
};

// The standard description of an internet error code.
std::string InternetErrorDescription(DWORD error);

// How long an exchange may take; reaching a limit fails it with ERROR_INTERNET_TIMEOUT.
// Programs keep the defaults; tests shorten them.
struct InternetTimeouts {
    std::chrono::milliseconds connect{60'000};  // to set up a connection (TCP, proxy, TLS)
    std::chrono::milliseconds stall{30'000};    // with no byte moving in either direction
    // From sending the request to the end of the answer's body, redirects included, however
    // steadily bytes trickle in.
    std::chrono::milliseconds total{120'000};
};

// From now on, every exchange of the process that is still under way at `at`, or begins
// later, fails then with ERROR_INTERNET_TIMEOUT. For a program that is ending and must
// not wait longer for its exchanges.
void CutOffInternetExchangesAt(std::chrono::steady_clock::time_point at);

class CHttpConnection;
class CHttpFile;
struct InternetTransfer;

class CInternetSession {
public:
    // Opens a session whose requests carry the agent name as User-Agent. With
    // INTERNET_OPEN_TYPE_PRECONFIG the user's proxy configuration decides for each URL
    // (environment, desktop settings, PAC); INTERNET_OPEN_TYPE_DIRECT uses no proxy.
    // Throws CInternetException when the HTTP layer can't be set up.
    explicit CInternetSession(const WString& agent, DWORD context = 1, DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG,
                              InternetTimeouts timeouts = {});
    virtual ~CInternetSession();

    CInternetSession(const CInternetSession&) = delete;
    CInternetSession& operator=(const CInternetSession&) = delete;

    // A connection to server. INTERNET_INVALID_PORT_NUMBER means the scheme's default:
    // 443 with INTERNET_FLAG_SECURE, else 80. The server text is taken as one host name:
    // nothing (port, user) is parsed out of it. Owned by the session. userName and
    // password are kept for the shape: requests carry no credentials.
    CHttpConnection* GetHttpConnection(const WString& server, DWORD flags = 0,
                                       INTERNET_PORT port = INTERNET_INVALID_PORT_NUMBER,
                                       const char16_t* userName = nullptr, const char16_t* password = nullptr);

    // Ends every connection and request of the session; the session can't be used afterwards.
    virtual void Close();

    DWORD GetContext() const { return m_dwContext; }

private:
    friend class CHttpConnection;
    friend class CHttpFile;

    DWORD m_dwContext;
    std::unique_ptr<InternetTransfer> m_transfer;
    std::vector<std::unique_ptr<CHttpConnection>> m_connections;
};

class CHttpConnection {
public:
    // A request for objectName (the target after the host; a "/" is put in front when
    // it has none) with the HTTP version 1.0. flags: INTERNET_FLAG_SECURE for TLS.
    // Owned by the connection.
    CHttpFile* OpenRequest(const WString& verb, const WString& objectName, DWORD context = 1,
                           DWORD flags = INTERNET_FLAG_EXISTING_CONNECT);

    CHttpConnection(const CHttpConnection&) = delete;
    CHttpConnection& operator=(const CHttpConnection&) = delete;
    ~CHttpConnection();

private:
    friend class CInternetSession;
    CHttpConnection(CInternetSession& session, WString server, INTERNET_PORT port, bool secure);

    CInternetSession& m_session;
    WString m_strServer;
    INTERNET_PORT m_nPort;
    bool m_bSecure;
    std::vector<std::unique_ptr<CHttpFile>> m_files;
};

class CHttpFile {
public:
    // Sends the request with the extra header lines (separated by CRLF, none
    // terminated) and the body, and waits for the final answer's head: redirects are
    // followed, at most 10, each hop deciding its proxy afresh; 301, 302 and 303 turn a
    // POST into a GET without body. A redirect from https to plain http is refused with
    // ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR before anything is sent in clear. Throws
    // CInternetException on failure.
    bool SendRequest(const WString& headers, const void* optional, DWORD optionalLength);

    // The final answer's status code; false when the answer had none (HTTP/0.9).
    bool QueryInfoStatusCode(DWORD& statusCode) const;

    // Reads up to count bytes of the answer's body; 0 at its end. Throws
    // CInternetException when the transfer fails before the end.
    unsigned Read(void* buffer, unsigned count);

    CHttpFile(const CHttpFile&) = delete;
    CHttpFile& operator=(const CHttpFile&) = delete;
    ~CHttpFile();

private:
    friend class CHttpConnection;
    CHttpFile(CInternetSession& session, std::string url, std::string verb, DWORD urlError);

    CInternetSession& m_session;
    std::string m_strUrl;
    std::string m_strVerb;
    DWORD m_dwUrlError;  // a host text that names no host: the request fails when sent
    bool m_bSent = false;
};
