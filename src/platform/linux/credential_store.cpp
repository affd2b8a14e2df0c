#include "platform/linux/credential_store.hpp"

// The item-path calls (search without unlocking, one item's secret) are behind this mark.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/log.hpp"
#include "platform/sim/credential_store.hpp"

namespace orbitane::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.korv.orbitane.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

std::string error_text(GError* e, std::string_view what) {
  std::string text = fmt::format("keyring: cannot {}: {}", what, e ? e->message : "unknown error");
  if (e) g_error_free(e);
  return text;
}

// D-Bus carries names as UTF-8 texts without NUL.
Status check_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    return fail_text("keyring: an entry name is a non-empty UTF-8 text without NUL");
  }
  return {};
}

class KeyringStore final : public CredentialStore {
 public:
  // An entry found unlocked is read at once, beside other reads; one only in a locked collection
  // is read as a writer is, one at a time, so its unlock asks the user once.
  Result<std::optional<std::string>> get(std::string_view name) override {
    if (auto st = check_name(name); !st) return std::unexpected(st.error());
    std::string n(name);
    {
      std::shared_lock lock(mu_);
      auto found = read_unlocked(n);
      if (!found) return std::unexpected(found.error());
      if (!found->locked) return std::move(found->secret);
    }
    std::lock_guard lock(mu_);
    GError* e = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &e, "name", n.c_str(), nullptr);
    if (e) return std::unexpected(error_text(e, "read an entry"));
    return take_value(v);
  }

  Status set(std::string_view name, std::string_view secret) override {
    if (auto st = check_name(name); !st) return st;
    std::string n(name);
    std::string label = "Orbitane: " + n;
    std::lock_guard lock(mu_);
    SecretValue* v = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* e = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr, &e,
                                                    "name", n.c_str(), nullptr);
    secret_value_unref(v);
    if (!ok || e) return fail_text(error_text(e, "write an entry"));
    return {};
  }

  Result<bool> remove(std::string_view name) override {
    if (auto st = check_name(name); !st) return std::unexpected(st.error());
    std::string n(name);
    std::lock_guard lock(mu_);
    GError* e = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &e, "name", n.c_str(), nullptr);
    if (e) return std::unexpected(error_text(e, "remove an entry"));
    return removed != FALSE;
  }

  // Straight over D-Bus: the Secret Service's search gives the item paths and each item's
  // attributes hold its name (no secret is read, nothing needs unlocking).
  Result<std::vector<std::string>> names(std::string_view prefix) override {
    std::shared_lock lock(mu_);
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) return std::unexpected(error_text(e, "list the entries"));
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&query, "{ss}", "xdg:schema", schema()->name);
    GVariant* found = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "SearchItems",
                                                  g_variant_new("(a{ss})", &query), G_VARIANT_TYPE("(aoao)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!found) {
      g_object_unref(bus);
      return std::unexpected(error_text(e, "list the entries"));
    }
    std::vector<std::string> out;
    for (int which = 0; which < 2; ++which) {  // unlocked items, then locked ones
      GVariant* paths = g_variant_get_child_value(found, which);
      GVariantIter it;
      g_variant_iter_init(&it, paths);
      const gchar* path = nullptr;
      while (g_variant_iter_next(&it, "&o", &path)) {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!r) continue;  // removed meanwhile
        GVariant* boxed = g_variant_get_child_value(r, 0);
        GVariant* attrs = g_variant_get_variant(boxed);
        const gchar* name = nullptr;
        if (g_variant_is_of_type(attrs, G_VARIANT_TYPE("a{ss}")) && g_variant_lookup(attrs, "name", "&s", &name) &&
            std::string_view(name).starts_with(prefix)) {
          out.emplace_back(name);
        }
        g_variant_unref(attrs);
        g_variant_unref(boxed);
        g_variant_unref(r);
      }
      g_variant_unref(paths);
    }
    g_variant_unref(found);
    g_object_unref(bus);
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  bool persistent() const override { return true; }

  // libsecret makes the service and its session (a key exchange) once and keeps them; a look-up
  // of a name never written also does a first search's own set-up. The look-up and the direct
  // read each keep a service of their own: both are made here.
  void prepare() override {
    std::shared_lock lock(mu_);
    GError* e = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &e, "name", "orbitane_prepare", nullptr);
    if (e) g_error_free(e);
    if (v) secret_value_unref(v);
    (void)read_unlocked("orbitane_prepare");
  }

 private:
  struct Found {
    std::optional<std::string> secret;
    bool locked = false;  // only in a locked collection: nothing read
  };

  static std::optional<std::string> take_value(SecretValue* v) {
    if (!v) return std::nullopt;
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    std::string out(data, len);
    secret_value_unref(v);
    return out;
  }

  // The look-up's own steps (search, then the first unlocked item's secret), without its unlock.
  static Result<Found> read_unlocked(const std::string& n) {
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    if (!service) return std::unexpected(error_text(e, "read an entry"));
    GHashTable* attributes = secret_attributes_build(schema(), "name", n.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    gboolean ok = secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked, &locked, &e);
    g_hash_table_unref(attributes);
    Result<Found> out = Found{};
    if (!ok || e) {
      out = std::unexpected(error_text(e, "read an entry"));
    } else if (unlocked && unlocked[0]) {
      SecretValue* v = secret_service_get_secret_for_dbus_path_sync(service, unlocked[0], nullptr, &e);
      if (e) {
        if (v) secret_value_unref(v);
        out = std::unexpected(error_text(e, "read an entry"));
      } else {
        out->secret = take_value(v);
      }
    } else {
      out->locked = locked && locked[0];
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_object_unref(service);
    return out;
  }

  // libsecret's blocking calls run a main context of their own per call and keep the shared
  // service and session under its locks, so they may run on several threads at once. Writes,
  // removals and unlocking reads hold this alone: no two unlock prompts at once, and a read never
  // overlaps a write.
  std::shared_mutex mu_;
};

// Chooses on first use, so a run that never touches a secret never touches the bus.
class ChosenStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override { return store().get(name); }
  Status set(std::string_view name, std::string_view secret) override { return store().set(name, secret); }
  Result<bool> remove(std::string_view name) override { return store().remove(name); }
  Result<std::vector<std::string>> names(std::string_view prefix) override { return store().names(prefix); }
  bool persistent() const override { return const_cast<ChosenStore*>(this)->store().persistent(); }
  // Where no keyring runs, nothing is chosen yet: the first use warns as before.
  void prepare() override {
    if (keyring_running()) store().prepare();
  }

 private:
  CredentialStore& store() {
    std::call_once(once_, [this] {
      if (keyring_running()) {
        chosen_ = make_keyring_credential_store();
      } else {
        log::warn("[Credentials] no keyring runs on the session bus: secrets are kept in memory for this run only");
        chosen_ = make_sim_credential_store();
      }
    });
    return *chosen_;
  }
  std::once_flag once_;
  std::shared_ptr<CredentialStore> chosen_;
};

}  // namespace

bool keyring_running() {
  // The session bus as GDBus finds it, without starting one (no autolaunch).
  std::string address;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    address = a;
  } else if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    std::error_code ec;
    auto bus = std::filesystem::path(r) / "bus";
    if (!std::filesystem::exists(bus, ec)) return false;
    address = "unix:path=" + bus.string();
  } else {
    return false;
  }
  GError* e = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!c) {
    if (e) g_error_free(e);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
  bool owned = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b != FALSE;
    g_variant_unref(r);
  } else if (e) {
    g_error_free(e);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

std::shared_ptr<CredentialStore> make_keyring_credential_store() { return std::make_shared<KeyringStore>(); }
std::shared_ptr<CredentialStore> make_linux_credential_store() { return std::make_shared<ChosenStore>(); }

}  // namespace orbitane::platform
