#include "platform/internet/shared_tls.h"

#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace {

// TLS sessions, so that a second exchange with a host resumes the first one's session,
// and the CA store, made once from libcurl's default locations rather than at every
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

    static X509_STORE* LoadStore(CURL* easy)
    {
        char* file = nullptr;
        char* folder = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
        return internet_detail::LoadCaStore(file, folder);
    }

    bool m_openssl = false;
    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
    std::mutex m_storeMutex;
    X509_STORE* m_store = nullptr;
};

// The CA file as a store's last lookup: read whole only when a certificate is looked up
// that the folder does not have. Parsing a system's whole bundle costs far more than the
// handshake it is for, and on a system whose folder holds the same certificates hashed
// (Debian's update-ca-certificates keeps both) it is never read.
class LazyCaFile {
public:
    explicit LazyCaFile(std::string file) : m_file(std::move(file)) {}
    ~LazyCaFile() { X509_STORE_free(m_loaded); }
    LazyCaFile(const LazyCaFile&) = delete;
    LazyCaFile& operator=(const LazyCaFile&) = delete;

    // Adds lookup of it to store, which then owns it; false when that fails.
    static bool AddTo(X509_STORE* store, const char* file)
    {
        static X509_LOOKUP_METHOD* const method = [] {
            X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("quarrin-halvorn lazy CA file");
            if (made != nullptr && (X509_LOOKUP_meth_set_get_by_subject(made, &LazyCaFile::BySubject) != 1 ||
                                    X509_LOOKUP_meth_set_free(made, &LazyCaFile::Free) != 1)) {
                X509_LOOKUP_meth_free(made);
                made = nullptr;
            }
            return made;
        }();
        X509_LOOKUP* lookup = method == nullptr ? nullptr : X509_STORE_add_lookup(store, method);
        if (lookup == nullptr)
            return false;
        // The store frees the lookup, and the lookup this.
        return X509_LOOKUP_set_method_data(lookup, new LazyCaFile(file)) == 1;
    }

private:
    static void Free(X509_LOOKUP* lookup) { delete static_cast<LazyCaFile*>(X509_LOOKUP_get_method_data(lookup)); }

    // The file's certificates named name go into the lookup's store, which answers with
    // them as it answers with those it had: without a reference of the answer's own.
    static int BySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* answer)
    {
        auto* self = static_cast<LazyCaFile*>(X509_LOOKUP_get_method_data(lookup));
        X509_STORE* loaded = self == nullptr || type != X509_LU_X509 ? nullptr : self->Loaded();
        if (loaded == nullptr)
            return 0;
        X509_STORE* store = X509_LOOKUP_get_store(lookup);
        X509* first = nullptr;
        const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(loaded);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
            if (certificate == nullptr || X509_NAME_cmp(X509_get_subject_name(certificate), name) != 0)
                continue;
            X509_STORE_add_cert(store, certificate);
            if (first == nullptr)
                first = certificate;
        }
        if (first == nullptr || X509_OBJECT_set1_X509(answer, first) != 1)
            return 0;
        X509_free(first);  // the store holds it; the caller takes its own reference
        return 1;
    }

    // The whole file, read at the first call; nothing, if it cannot be read.
    X509_STORE* Loaded()
    {
        std::call_once(m_once, [this] {
            m_loaded = X509_STORE_new();
            if (m_loaded != nullptr && X509_STORE_load_file(m_loaded, m_file.c_str()) != 1) {
                X509_STORE_free(m_loaded);
                m_loaded = nullptr;
            }
        });
        return m_loaded;
    }

    const std::string m_file;
    std::once_flag m_once;
    X509_STORE* m_loaded = nullptr;
};

}  // namespace

X509_STORE* internet_detail::LoadCaStore(const char* file, const char* folder)
{
    // Certificates are looked up by their subject when a chain is built: first in the
    // folder (a certificate per file, under its subject's hash), then in the file. Both
    // must be readable where given; trusted certificates are preferred when building the
    // chain, and a trusted intermediate may end it, as libcurl sets its own store up.
    X509_STORE* store = X509_STORE_new();
    const bool made = store != nullptr && (file != nullptr || folder != nullptr) &&
                      (folder == nullptr || X509_STORE_load_path(store, folder) == 1) &&
                      (file == nullptr || (access(file, R_OK) == 0 && LazyCaFile::AddTo(store, file))) &&
                      X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (!made) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

bool internet_detail::AttachSharedTls(CURL* easy)
{
    return SharedTls::Instance().Attach(easy);
}
