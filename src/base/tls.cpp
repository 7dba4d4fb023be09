/*
 * Initialises OpenSSL with its error strings once per process, making concurrent callers wait
 * until that finishes.
 */
#include "base/tls.hpp"

#include <mutex>

#include <openssl/ssl.h>

namespace tavrin_vazi_lib {

void install_default_tls_provider()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

}
