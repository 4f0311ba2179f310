// libssh is loaded by the first SSH connection, in or out, rather than with the program: it
// and the Kerberos libraries it pulls in (eight in all) cost every start their loading and
// relocation, and most runs never see an SSH session.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "core/platform_library.h"

// The entries below define functions under the library's own names, so the rest of the program
// calls libssh in the ordinary way and holds no loading code of its own. The libssh headers are
// still included above, because the entries use their types, enumerations and SSH_ERROR, and
// because the compiler then checks each definition against the library's declaration. This line
// stands at file scope, outside the unnamed namespace and the extern "C" block, and names the
// library that the entries belong to.
NELVAR_LAZY_LIBRARY(NELVAR_SSH_LIBRARY)

namespace {
// Answered by ssh_get_error and ssh_key_type_to_char, whose results callers print or copy as C
// strings, so a null pointer there could crash the very code that reports the failure. With no
// library, ssh_new gives a null session, and ssh_get_error called with that null handle still
// yields this text. It is a literal that lives as long as the program, so nobody may free it. The
// other two functions that return text, ssh_message_auth_user and ssh_userauth_kbdint_getanswer,
// answer null instead, and their callers must check for that.
constexpr const char* kNoLibrary = "the SSH library could not be loaded";
}

// Each function of the library that the program calls; without the library it answers as the
// library does when it fails (a null handle, SSH_ERROR).
extern "C" {

// An entry gives the return type, the name, the answer without the library, the parameters and the
// same parameters as call arguments, whose order must match. LAZY_VOID has no answer to give.
// Types must agree with the libssh headers, since C linkage allows no overloads. The answer must
// suit the return type: ssh_channel_window_size is unsigned, so SSH_ERROR, which is -1, would turn
// into 4294967295 and promise a huge window, while 0 says that nothing may be sent. For
// ssh_channel_is_closed and ssh_channel_is_eof, -1 counts as true, so a loop that waits for either
// one ends.
LAZY(int, ssh_bind_accept_fd, SSH_ERROR, (ssh_bind ssh_bind_o, ssh_session session, socket_t fd), (ssh_bind_o, session, fd))
LAZY_VOID(ssh_bind_free, (ssh_bind ssh_bind_o), (ssh_bind_o))
LAZY(ssh_bind, ssh_bind_new, nullptr, (), ())
LAZY(int, ssh_bind_options_set, SSH_ERROR, (ssh_bind sshbind, enum ssh_bind_options_e type, const void *value), (sshbind, type, value))
LAZY(int, ssh_channel_close, SSH_ERROR, (ssh_channel channel), (channel))
LAZY_VOID(ssh_channel_free, (ssh_channel channel), (channel))
LAZY(int, ssh_channel_is_closed, SSH_ERROR, (ssh_channel channel), (channel))
LAZY(int, ssh_channel_is_eof, SSH_ERROR, (ssh_channel channel), (channel))
LAZY(ssh_channel, ssh_channel_new, nullptr, (ssh_session session), (session))
LAZY(int, ssh_channel_open_session, SSH_ERROR, (ssh_channel channel), (channel))
LAZY(int, ssh_channel_read_nonblocking, SSH_ERROR, (ssh_channel channel, void *dest, uint32_t count, int is_stderr), (channel, dest, count, is_stderr))
LAZY(int, ssh_channel_read_timeout, SSH_ERROR, (ssh_channel channel, void *dest, uint32_t count, int is_stderr, int timeout_ms), (channel, dest, count, is_stderr, timeout_ms))
LAZY(int, ssh_channel_request_exec, SSH_ERROR, (ssh_channel channel, const char *cmd), (channel, cmd))
LAZY(int, ssh_channel_request_send_exit_status, SSH_ERROR, (ssh_channel channel, int exit_status), (channel, exit_status))
LAZY(int, ssh_channel_send_eof, SSH_ERROR, (ssh_channel channel), (channel))
LAZY(uint32_t, ssh_channel_window_size, 0, (ssh_channel channel), (channel))
LAZY(int, ssh_channel_write, SSH_ERROR, (ssh_channel channel, const void *data, uint32_t len), (channel, data, len))
LAZY(int, ssh_channel_write_stderr, SSH_ERROR, (ssh_channel channel, const void *data, uint32_t len), (channel, data, len))
LAZY(int, ssh_connect, SSH_ERROR, (ssh_session session), (session))
LAZY_VOID(ssh_disconnect, (ssh_session session), (session))
LAZY(int, ssh_event_add_fd, SSH_ERROR, (ssh_event event, socket_t fd, short events, ssh_event_callback cb, void *userdata), (event, fd, events, cb, userdata))
LAZY(int, ssh_event_add_session, SSH_ERROR, (ssh_event event, ssh_session session), (event, session))
LAZY(int, ssh_event_dopoll, SSH_ERROR, (ssh_event event, int timeout), (event, timeout))
LAZY_VOID(ssh_event_free, (ssh_event event), (event))
LAZY(ssh_event, ssh_event_new, nullptr, (), ())
LAZY(int, ssh_event_remove_fd, SSH_ERROR, (ssh_event event, socket_t fd), (event, fd))
LAZY(int, ssh_event_remove_session, SSH_ERROR, (ssh_event event, ssh_session session), (event, session))
LAZY_VOID(ssh_free, (ssh_session session), (session))
LAZY(const char *, ssh_get_error, kNoLibrary, (void *error), (error))
LAZY(int, ssh_get_server_publickey, SSH_ERROR, (ssh_session session, ssh_key *key), (session, key))
LAZY(int, ssh_get_status, SSH_ERROR, (ssh_session session), (session))
LAZY(int, ssh_handle_key_exchange, SSH_ERROR, (ssh_session session), (session))
LAZY(int, ssh_is_connected, SSH_ERROR, (ssh_session session), (session))
LAZY_VOID(ssh_key_free, (ssh_key key), (key))
LAZY(enum ssh_keytypes_e, ssh_key_type, SSH_KEYTYPE_UNKNOWN, (const ssh_key key), (key))
LAZY(const char *, ssh_key_type_to_char, kNoLibrary, (enum ssh_keytypes_e type), (type))
LAZY(int, ssh_message_auth_interactive_request, SSH_ERROR, (ssh_message msg, const char *name, const char *instruction, unsigned int num_prompts, const char **prompts, char *echo), (msg, name, instruction, num_prompts, prompts, echo))
LAZY(int, ssh_message_auth_kbdint_is_response, SSH_ERROR, (ssh_message msg), (msg))
LAZY(int, ssh_message_auth_reply_success, SSH_ERROR, (ssh_message msg, int partial), (msg, partial))
LAZY(const char *, ssh_message_auth_user, nullptr, (ssh_message msg), (msg))
LAZY(int, ssh_message_subtype, SSH_ERROR, (ssh_message msg), (msg))
LAZY(int, ssh_message_type, SSH_ERROR, (ssh_message msg), (msg))
LAZY(ssh_session, ssh_new, nullptr, (), ())
LAZY(int, ssh_options_set, SSH_ERROR, (ssh_session session, enum ssh_options_e type, const void *value), (session, type, value))
LAZY(int, ssh_pki_export_pubkey_base64, SSH_ERROR, (const ssh_key key, char **b64_key), (key, b64_key))
LAZY(int, ssh_pki_import_privkey_base64, SSH_ERROR, (const char *b64_key, const char *passphrase, ssh_auth_callback auth_fn, void *auth_data, ssh_key *pkey), (b64_key, passphrase, auth_fn, auth_data, pkey))
LAZY_VOID(ssh_set_auth_methods, (ssh_session session, int auth_methods), (session, auth_methods))
LAZY_VOID(ssh_set_blocking, (ssh_session session, int blocking), (session, blocking))
LAZY(int, ssh_set_channel_callbacks, SSH_ERROR, (ssh_channel channel, ssh_channel_callbacks cb), (channel, cb))
LAZY_VOID(ssh_set_message_callback, (ssh_session session, int (*cb)(ssh_session, ssh_message, void*), void* data), (session, cb, data))
LAZY(int, ssh_set_server_callbacks, SSH_ERROR, (ssh_session session, ssh_server_callbacks cb), (session, cb))
LAZY_VOID(ssh_string_free_char, (char *s), (s))
LAZY(int, ssh_userauth_kbdint, SSH_ERROR, (ssh_session session, const char *user, const char *submethods), (session, user, submethods))
LAZY(const char *, ssh_userauth_kbdint_getanswer, nullptr, (ssh_session session, unsigned int i), (session, i))
LAZY(int, ssh_userauth_kbdint_getnanswers, SSH_ERROR, (ssh_session session), (session))
LAZY(int, ssh_userauth_kbdint_getnprompts, SSH_ERROR, (ssh_session session), (session))
LAZY(int, ssh_userauth_kbdint_setanswer, SSH_ERROR, (ssh_session session, unsigned int i, const char *answer), (session, i, answer))
LAZY(int, ssh_userauth_password, SSH_ERROR, (ssh_session session, const char *username, const char *password), (session, username, password))

}  // extern "C"
