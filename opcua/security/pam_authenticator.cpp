/*
 * Runs one PAM transaction per Check: start, set the remote host, authenticate, check the account,
 * end. PAM calls back into Converse for its prompts, and a pointer to Check's local Credentials
 * carries the user name and password there. Each step runs only if the ones before it succeeded,
 * and any refusal ends in the same status after the same configured delay.
 */
#include "opcua/security/pam_authenticator.h"

#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace opcua::security {

namespace {

// Borrows Check's arguments; they outlive the PAM handle, which is ended before Check returns.
struct Credentials {
    const std::string* user;
    const Secret* password;
};

// PAM releases replies with free(), so they must come from the malloc family. The extra zeroed
// byte terminates the string.
char* CopyForPam(std::string_view text) {
    char* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (copy) std::memcpy(copy, text.data(), text.size());
    return copy;
}

// A reply may hold the password, so each is wiped before it is freed. Slots not yet filled are
// null because the array came from calloc.
void FreeReplies(pam_response* replies, int count) {
    for (int i = 0; i < count; ++i) {
        if (!replies[i].resp) continue;
        Wipe(replies[i].resp, std::strlen(replies[i].resp));
        std::free(replies[i].resp);
    }
    std::free(replies);
}

// Answers the modules' prompts: the user name for echoed ones, the password for hidden ones.
int Converse(int count, const pam_message** messages, pam_response** out, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const auto* credentials = static_cast<const Credentials*>(data);
    auto* replies =
        static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                replies[i].resp = CopyForPam(credentials->password->View());
                break;
            case PAM_PROMPT_ECHO_ON:
                replies[i].resp = CopyForPam(*credentials->user);
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                // Messages need no answer: the slot stays null, and continuing the loop skips the
                // allocation check below.
                continue;
            default:
                FreeReplies(replies, count);
                return PAM_CONV_ERR;
        }
        if (!replies[i].resp) {
            FreeReplies(replies, count);
            return PAM_BUF_ERR;
        }
    }
    *out = replies;
    // From here the caller owns the array and its strings; on the error paths they were freed and
    // out was left alone.
    return PAM_SUCCESS;
}

// A user name for the log: printable ASCII only, so that a name cannot forge log lines.
std::string Printable(const std::string& text) {
    std::string out;
    // Works on bytes, at most 64 of them: a quote, a line break or each byte of a non-ASCII letter
    // becomes a question mark.
    for (char c : text.substr(0, 64)) out.push_back(c >= 0x20 && c < 0x7F && c != '"' ? c : '?');
    return out;
}

// PAM modules expect an address as sshd gives it: an IPv6 one without the URL's brackets.
std::string BareAddress(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

PamAuthenticator::PamAuthenticator(PamSettings settings) : m_settings(std::move(settings)) {}

StatusCode PamAuthenticator::Check(const std::string& user, Secret password,
                                   const std::string& remoteHost) const {
    // Starts as a failure, so input that never reaches PAM is refused and delayed as well.
    int result = PAM_AUTH_ERR;
    // PAM takes C strings and would stop at an embedded NUL, checking a shorter name or password
    // than the client sent.
    if (!user.empty() && user.find('\0') == std::string::npos &&
        password.View().find('\0') == std::string::npos) {
        Credentials credentials{&user, &password};
        pam_conv conversation{Converse, &credentials};
        pam_handle_t* handle = nullptr;
        result = pam_start(m_settings.service.c_str(), user.c_str(), &conversation, &handle);
        const std::string rhost = BareAddress(remoteHost);
        if (result == PAM_SUCCESS && !rhost.empty()) result = pam_set_item(handle, PAM_RHOST, rhost.c_str());
        if (result == PAM_SUCCESS) result = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        // A correct password is not enough: this step refuses expired or otherwise barred
        // accounts.
        if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (result != PAM_SUCCESS)
            std::fprintf(stderr, "opcua: user \"%s\" refused (BadUserAccessDenied): %s\n",
                         Printable(user).c_str(), pam_strerror(handle, result));
        // Comes after the log line, whose pam_strerror call still uses the handle.
        if (handle) pam_end(handle, result);
    } else {
        std::fprintf(stderr,
                     "opcua: user \"%s\" refused (BadUserAccessDenied): malformed user name or password\n",
                     Printable(user).c_str());
    }
    // The conversation points at this password, so it is cleared only after pam_end, yet before
    // the delay so that it does not linger in memory.
    password.Clear();
    if (result == PAM_SUCCESS) return status::Good;
    std::this_thread::sleep_for(m_settings.failureDelay);
    return status::BadUserAccessDenied;
}

}  // namespace opcua::security
