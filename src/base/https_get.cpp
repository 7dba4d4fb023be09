/*
 * Runs single HTTP requests over a reusable libcurl handle and collects what came back. A request
 * is turned into libcurl options, then curl_easy_perform blocks while the callbacks here run and
 * share one Transfer. Header lines build up the answer first; the first body bytes then decide
 * whether the body is refused, dropped or passed on, and its size is held to the cap. Allocation
 * functions that overwrite blocks on release are set up before the first handle is made. A pool
 * lends sessions out under a mutex so that open connections can be reused.
 */
#include "base/https_get.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <malloc.h>

#include "base/ascii.hpp"
#include "base/secret_text.hpp"

namespace tavrin_vazi_lib {

namespace {

// libcurl copies header lines, keys among them, into buffers of its own; every block it
// frees is zeroed first so no key stays behind in freed memory.
void wiped_free(void* block)
{
    if (block == nullptr)
        return;
    // The usable size can exceed what was asked for, so the wipe covers the whole block without
    // its requested length being kept anywhere.
    wipe_bytes(block, malloc_usable_size(block));
    std::free(block);
}

// The standard realloc may move a block and release the old one unwiped. Here a block that must
// grow is copied into a new one and the old one goes through wiped_free.
void* wiped_realloc(void* block, std::size_t size)
{
    if (block == nullptr)
        return std::malloc(size);
    if (size == 0) {
        wiped_free(block);
        return nullptr;
    }
    std::size_t held = malloc_usable_size(block);
    // A block with enough usable room stays where it is: if malloc gave 24 usable bytes, a request
    // for 24 or fewer returns the same pointer and one for 25 moves the data.
    if (size <= held)
        return block;
    void* grown = std::malloc(size);
    // As with realloc, the old block stays valid and still belongs to the caller when no memory is
    // left.
    if (grown == nullptr)
        return nullptr;
    std::memcpy(grown, block, held);
    wiped_free(block);
    return grown;
}

char* copied_string(const char* text)
{
    std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

void ensure_curl_initialized()
{
    static std::once_flag once;
    // Concurrent first callers wait here until one has finished, so no session makes its handle
    // before libcurl is set up. If the setup with the wiping functions fails, libcurl starts with
    // its own allocation functions.
    std::call_once(once, [] {
        if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wiped_free, wiped_realloc, copied_string,
                std::calloc)
            != CURLE_OK)
            curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void free_wiped_list(curl_slist* list)
{
    // The strings are overwritten here too, because wiped_free is not in use after the fallback
    // initialization. This has to come before curl_slist_free_all, which releases the nodes and
    // their strings together.
    for (curl_slist* item = list; item != nullptr; item = item->next) {
        if (item->data != nullptr)
            wipe_bytes(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
}

// What one transfer saw, filled by libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const HttpsGetRequest* request = nullptr;
    std::size_t received = 0;
    // Set at the first body bytes. Dropped bytes still count against the cap but are not handed to
    // `on_data`.
    bool dropping = false;
    // Taken from the latest status line; 0 until one with a readable code arrives.
    long header_status = 0;
    // Keeps `on_headers` to one call per transfer.
    bool headers_reported = false;
    /// Body bytes of `body_pieces` handed to libcurl so far.
    std::size_t sent = 0;
    HttpsGetAnswer answer;
};

std::size_t pieces_size(const std::vector<std::string_view>& pieces)
{
    std::size_t total = 0;
    for (auto piece : pieces)
        total += piece.size();
    return total;
}

// The request body from its pieces, from where the transfer stands.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t room = size * count;
    std::size_t written = 0;
    // Finds the place again from the total sent. With pieces of 5 and 3 bytes and 6 already sent,
    // the first piece is skipped, leaving 1 to skip in the second, so its last 2 bytes are copied.
    // Empty pieces are passed over the same way.
    std::size_t skip = transfer.sent;
    for (auto piece : transfer.request->body_pieces) {
        if (written == room)
            break;
        if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
        }
        auto take = std::min(room - written, piece.size() - skip);
        std::memcpy(buffer + written, piece.data() + skip, take);
        written += take;
        skip = 0;
    }
    transfer.sent += written;
    // Once all pieces are sent nothing is written, and the 0 returned tells libcurl that the body
    // is complete.
    return written;
}

// libcurl rewinds the body when it sends the request again on a fresh connection.
int on_seek(void* user, curl_off_t offset, int origin)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // An offset equal to the total size is accepted: the next read then reports the end of the
    // body.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > pieces_size(transfer.request->body_pieces))
        return CURL_SEEKFUNC_CANTSEEK;
    transfer.sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool visible_ascii(std::string_view text)
{
    for (char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
        // numbers.
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e))
            return false;
    }
    return true;
}

std::string_view trim_field(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<Transfer*>(user);
    // The caller's function runs before the cancel flag is read, so it gets its turn on the pass
    // that ends the transfer, and a flag it sets itself takes effect at once. A nonzero result
    // makes libcurl abort.
    if (transfer.request->on_progress)
        transfer.request->on_progress();
    return transfer.request->cancel != nullptr && transfer.request->cancel->load() ? 1 : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim one): start over.
        transfer.answer.retry_after = false;
        transfer.answer.headers.clear();
        transfer.answer.content_type.reset();
        transfer.header_status = 0;
        // In "HTTP/1.1 200 OK" the space is at 8, so at least 12 characters are needed and the
        // three from 9 on give 200. A shorter line leaves the status at 0, and its header block is
        // not reported.
        auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4)
            transfer.header_status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        return size * count;
    }
    if (trim_field(line).empty()) {
        // The end of a header block: interim answers (1xx) are not the answer.
        if (transfer.header_status >= 200 && !transfer.headers_reported && transfer.request->on_headers) {
            transfer.headers_reported = true;
            transfer.request->on_headers(transfer.header_status, transfer.answer.headers);
        }
        return size * count;
    }
    if (ascii::starts_with_ignoring_case(line, "retry-after:"))
        transfer.answer.retry_after = true;
    // Only the first colon separates name from value, so a value such as "12:30" keeps its own.
    // Lines without a colon are ignored.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(trim_field(line.substr(0, colon)));
        std::string value(trim_field(line.substr(colon + 1)));
        // The first acceptable Content-Type is kept and later ones do not replace it. It is copied
        // before `value` is moved into the header list.
        if (ascii::equal_ignoring_case(name, "content-type") && !transfer.answer.content_type && visible_ascii(value))
            transfer.answer.content_type = value;
        transfer.answer.headers.emplace_back(std::move(name), std::move(value));
    }
    // libcurl takes any count other than the one it passed in as a failure and ends the transfer.
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const auto& request = *transfer.request;
    std::size_t bytes = size * count;
    // These decisions are made once, at the first body bytes, when the status and the declared
    // length are known. The refusal comes first, so a refused body never reaches `on_start`.
    if (!transfer.answer.body_started) {
        transfer.answer.body_started = true;
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (request.reads_body && !request.reads_body(status)) {
            transfer.answer.status_refused = true;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer.dropping = request.drops_body && request.drops_body(status);
        curl_off_t declared = -1;
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        // A declared length above the cap ends the transfer before any body is handed on. An
        // unknown length is -1 and passes; the running count below then enforces the cap.
        if (declared > 0 && static_cast<std::uint64_t>(declared) > request.cap) {
            transfer.answer.over_cap = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (request.on_start && !transfer.dropping)
            request.on_start(declared >= 0 ? std::optional<std::uint64_t>(declared) : std::nullopt);
    }
    // With a cap of 100 and 90 bytes received, 10 more are accepted, while a piece of 20 is
    // refused whole and none of it reaches `on_data`.
    if (transfer.received + bytes > request.cap) {
        transfer.answer.over_cap = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.received += bytes;
    if (request.on_data && !transfer.dropping)
        request.on_data(std::string_view(data, bytes));
    if (request.cancel != nullptr && request.cancel->load())
        return CURL_WRITEFUNC_ERROR;
    return bytes;
}

}

void HttpsSession::Cleanup::operator()(void* handle) const
{
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpsSession::HttpsSession()
{
    // Must come before curl_easy_init, which would otherwise initialize libcurl itself with the
    // default allocation functions.
    ensure_curl_initialized();
    m_handle.reset(curl_easy_init());
}

// Needs a session that tests true. The request and all it points to must stay alive until this
// returns, since the callbacks read them during the transfer.
HttpsGetAnswer HttpsSession::get(const HttpsGetRequest& request)
{
    Transfer transfer;
    CURL* curl = static_cast<CURL*>(m_handle.get());
    transfer.handle = curl;
    transfer.request = &request;
    // Clears the options of the previous request, among them pointers to its body and its
    // Transfer, while open connections and cached TLS sessions stay with the handle.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allow_http ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Without this, a proxy's reply to CONNECT would reach on_header, and its 200 would be
    // reported as the final answer.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // libcurl does not copy this data. The size set above lets the body contain zero bytes.
        // This option also selects POST, so another method only needs its name replaced.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (!request.body_pieces.empty()) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pieces_size(request.body_pieces)));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
        if (request.method != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Header lines may carry a key ("Authorization: Bearer …"): libcurl's copies are wiped
    // before they are freed.
    std::unique_ptr<curl_slist, decltype(&free_wiped_list)> headers(nullptr, free_wiped_list);
    for (const auto& line : request.headers) {
        // The append returns the head of the list, usually the pointer already held. Ownership is
        // therefore released before the reset, which would otherwise free the list just extended.
        // On failure the old list is still owned and gets wiped on return.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            HttpsGetAnswer failed;
            failed.code = CURLE_OUT_OF_MEMORY;
            failed.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return failed;
        }
        (void)headers.release();
        headers.reset(grown);
    }
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
    for (const auto& entry : request.connect_to) {
        curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str());
        if (grown != nullptr) {
            (void)connect_to.release();
            connect_to.reset(grown);
        }
    }
    if (connect_to)
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
    // libcurl leaves progress reporting off by default, so it is switched on only when there is a
    // flag to poll or a function to call.
    if (request.cancel != nullptr || request.on_progress) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }
    if (!request.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.timeout)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.stall_timeout) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    std::string ca = request.trusted_ca_file ? request.trusted_ca_file->string() : std::string {};
    if (request.trusted_ca_file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    transfer.answer.code = curl_easy_perform(curl);
    // The buffer holds the more specific message; the general text for the code is used when
    // libcurl wrote nothing there.
    if (transfer.answer.code != CURLE_OK)
        transfer.answer.error = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(static_cast<CURLcode>(transfer.answer.code));
    // Covers a successful transfer in which on_header did not report the block at an empty line.
    if (!transfer.headers_reported && transfer.header_status >= 200 && request.on_headers && transfer.answer.code == CURLE_OK) {
        transfer.headers_reported = true;
        request.on_headers(transfer.header_status, transfer.answer.headers);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
    // This string and the effective URL belong to the handle, so both are copied into the answer.
    // With redirects not followed, libcurl gives here the URL it would have gone to.
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr)
        transfer.answer.location = std::string(location);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr)
        transfer.answer.effective_url = effective;
    // The buffers above end with this call.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
    return transfer.answer;
}

HttpsSession HttpsSessionPool::take()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            // The session given back last is taken first, as its connections are the likeliest to
            // be still open.
            HttpsSession session = std::move(m_idle.back());
            m_idle.pop_back();
            return session;
        }
    }
    // A new handle is made after the lock is released, so other threads do not wait for it.
    return HttpsSession();
}

void HttpsSessionPool::give_back(HttpsSession session)
{
    if (!session)
        return;
    std::lock_guard lock(m_mutex);
    // A session beyond the limit stays in the parameter and is closed when that is destroyed,
    // after the lock has been released.
    if (m_idle.size() < m_most_idle)
        m_idle.push_back(std::move(session));
}

}
