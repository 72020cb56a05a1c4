/*
 * Implements `Keychain` through libsecret's synchronous password calls, each bounded in time.
 * Every operation builds a `BoundedCall` and passes its cancellable and error slot to libsecret.
 * When the operation returns, the call object stops and joins its watcher thread, frees any error
 * and drops the default Secret Service connection. Items are matched by the schema together with
 * the "service" and "account" attributes.
 */
#include "notesdaemon/keychain.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vostrelle::notesdaemon {

namespace {

// The item's schema: matching on it keeps items of other programs out of every query.
const SecretSchema kSchema = {
    "app.vostrelle.notes-sync.RootKey",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// One keyring call: a cancellable that a watcher cancels when the timeout passes, and the
// default service dropped afterwards so that the next call connects afresh.
class BoundedCall {
 public:
  // The predicate never holds, so the watcher's wait ends only when the timeout passes or the
  // destructor requests a stop.
  explicit BoundedCall(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), watcher_([this, timeout](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (!woken_.wait_for(lock, stop, timeout, [] { return false; })) g_cancellable_cancel(cancellable_);
        }) {}
  // The watcher is joined before the cancellable is released, so the thread never touches a freed
  // object.
  ~BoundedCall() {
    watcher_.request_stop();
    watcher_.join();
    if (error_ != nullptr) g_error_free(error_);
    g_object_unref(cancellable_);
    secret_service_disconnect();
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // libsecret fills this slot on failure; `failed` reads it afterwards.
  GError** error() { return &error_; }
  bool failed() const { return error_ != nullptr; }

 private:
  GCancellable* cancellable_;
  GError* error_ = nullptr;
  std::mutex mutex_;
  std::condition_variable_any woken_;
  // Declared last, so the thread starts only after the cancellable, mutex and condition variable
  // it uses exist.
  std::jthread watcher_;
};

}  // namespace

bool Keychain::store(const std::string& service, const std::string& account, ByteView key) const {
  BoundedCall call(timeout_);
  // Built from the raw bytes with an explicit length, so zero bytes inside the key survive.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                        static_cast<gssize>(key.size()), "application/octet-stream");
  const gboolean stored = secret_password_store_binary_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, "Vostrelle Notes Sync root key", value, call.cancellable(),
      call.error(), "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  // Needs both a TRUE result and no error set; a cancelled or refused call fails either check.
  return stored == TRUE && !call.failed();
}

std::optional<SecretBytes> Keychain::load(const std::string& service, const std::string& account) const {
  BoundedCall call(timeout_);
  SecretValue* value =
      secret_password_lookup_binary_sync(&kSchema, call.cancellable(), call.error(), "service",
                                         service.c_str(), "account", account.c_str(), nullptr);
  // A missing item, a locked or absent keyring and a timed-out call all come back null; the error
  // itself is not inspected.
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to the `SecretValue`, so they are copied out before it is released.
  SecretBytes key(reinterpret_cast<const std::uint8_t*>(bytes),
                  reinterpret_cast<const std::uint8_t*>(bytes) + length);
  secret_value_unref(value);
  return key;
}

void Keychain::remove(const std::string& service, const std::string& account) const {
  BoundedCall call(timeout_);
  // The result and any error are dropped, so removing an absent item is silent.
  secret_password_clear_sync(&kSchema, call.cancellable(), call.error(), "service", service.c_str(),
                             "account", account.c_str(), nullptr);
}

}  // namespace vostrelle::notesdaemon
