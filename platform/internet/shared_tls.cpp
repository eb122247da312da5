#include "platform/internet/shared_tls.h"

#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// TLS sessions, so that a second exchange with a host resumes the first one's session,
// and the CA store, read once from libcurl's default locations rather than at every
// handshake (over OpenSSL, libcurl's TLS library here; over any other, each exchange
// keeps loading libcurl's own). Every full handshake verifies the server's chain and name
// against that store, and only a server that completed such a handshake can resume.
// Exchanges may run on any number of threads at once.
class SharedTls {
public:
    static SharedTls& Instance()
    {
        static SharedTls shared;
        return shared;
    }

    // Sets easy up to use what is shared; false when libcurl refuses.
    bool Attach(CURL* easy)
    {
        if (m_share != nullptr && curl_easy_setopt(easy, CURLOPT_SHARE, m_share) != CURLE_OK)
            return false;
        if (!m_openssl)
            return true;
        // Without a file or folder of its own, libcurl loads nothing: the store comes from here.
        return curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SharedTls::OnSslContext) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }

    SharedTls(const SharedTls&) = delete;
    SharedTls& operator=(const SharedTls&) = delete;

private:
    SharedTls()
    {
        // The store is handed to libcurl's OpenSSL, so it must be the one built against here.
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        m_openssl =
            info != nullptr && info->ssl_version != nullptr &&
            std::string_view(info->ssl_version).starts_with("OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".");
        m_share = curl_share_init();
        const bool shared = m_share != nullptr &&
                            curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &SharedTls::Lock) == CURLSHE_OK &&
                            curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &SharedTls::Unlock) == CURLSHE_OK &&
                            curl_share_setopt(m_share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                            curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!shared && m_share != nullptr) {
            curl_share_cleanup(m_share);  // every exchange starts afresh instead
            m_share = nullptr;
        }
    }

    ~SharedTls()
    {
        if (m_share != nullptr)
            curl_share_cleanup(m_share);
        X509_STORE_free(m_store);
    }

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<SharedTls*>(self)->m_locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }

    static void Unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<SharedTls*>(self)->m_locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    static CURLcode OnSslContext(CURL* easy, void* sslContext, void* self)
    {
        X509_STORE* store = static_cast<SharedTls*>(self)->Store(easy);
        if (store == nullptr)
            return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
        // A server that closes the connection without TLS's close_notify has ended its
        // reply there, as browsers take it and as libcurl over OpenSSL 3.0 did: many
        // servers close that way, and a reply without Content-Length ends at the close
        // as over plain HTTP/1.0. OpenSSL 3.2 and later call such a close an error, which
        // libcurl passes on; with this, every release reads it as the end. A reply cut
        // short of its Content-Length still fails.
        SSL_CTX_set_options(static_cast<SSL_CTX*>(sslContext), SSL_OP_IGNORE_UNEXPECTED_EOF);
        return CURLE_OK;
    }

    // The store, loaded at the first handshake; a failed load is tried again at the next.
    X509_STORE* Store(CURL* easy)
    {
        const std::lock_guard<std::mutex> hold(m_storeMutex);
        if (m_store == nullptr)
            m_store = LoadStore(easy);
        return m_store;
    }

    // libcurl's default CA file and folder, loaded as libcurl loads them: both must load,
    // trusted certificates are preferred when building the chain, and a trusted
    // intermediate may end it.
    static X509_STORE* LoadStore(CURL* easy)
    {
        char* file = nullptr;
        char* folder = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
        X509_STORE* store = X509_STORE_new();
        const bool loaded = store != nullptr && (file != nullptr || folder != nullptr) &&
                            (file == nullptr || X509_STORE_load_file(store, file) == 1) &&
                            (folder == nullptr || X509_STORE_load_path(store, folder) == 1) &&
                            X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
        if (!loaded) {
            X509_STORE_free(store);
            return nullptr;
        }
        return store;
    }

    bool m_openssl = false;
    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
    std::mutex m_storeMutex;
    X509_STORE* m_store = nullptr;
};

}  // namespace

bool internet_detail::AttachSharedTls(CURL* easy)
{
    return SharedTls::Instance().Attach(easy);
}
