#include "platform/desktop_instance.h"

#include <dirent.h>
#include <stdlib.h>

#include <cstring>

#if defined(KV_HAVE_GIO_HEADERS)
#include <dlfcn.h>
#include <gio/gio.h>
#endif

namespace kv::platform {

namespace {

bool gpu_render_node_present() {
  DIR* dir = ::opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) found = true;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void prepare_desktop_environment() {
  if (!gpu_render_node_present()) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

#if defined(KV_HAVE_GIO_HEADERS)

namespace {

// GIO, loaded here by name: the program itself does not link it (a headless
// run never loads it). The window module loads the same library later, so
// its application talks over the same session bus connection, the one that
// holds the name.
struct Gio {
  decltype(&g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&g_dbus_connection_call_sync) call_sync = nullptr;
  decltype(&g_variant_new) variant_new = nullptr;
  decltype(&g_variant_get) variant_get = nullptr;
  decltype(&g_variant_unref) variant_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

template <typename F>
bool look_up(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

bool load_gio(Gio& gio) {
  void* lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  // g_variant_* and g_error_free come from GLib, which GIO links.
  return look_up(lib, "g_bus_get_sync", gio.bus_get_sync) &&
         look_up(lib, "g_dbus_connection_call_sync", gio.call_sync) &&
         look_up(lib, "g_variant_new", gio.variant_new) && look_up(lib, "g_variant_get", gio.variant_get) &&
         look_up(lib, "g_variant_unref", gio.variant_unref) && look_up(lib, "g_error_free", gio.error_free);
}

}  // namespace

InstanceClaim claim_desktop_instance(const std::string& application_id) {
  Gio gio;
  if (!load_gio(gio)) return InstanceClaim::unknown;
  GError* error = nullptr;
  // Kept for the life of the process: the name lives as long as the
  // connection, which the application later takes over.
  GDBusConnection* bus = gio.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) gio.error_free(error);
    return InstanceClaim::unknown;
  }
  // Never queued: the name is ours now, or another process's. (The reply's
  // type is given as its text: G_VARIANT_TYPE would call into GLib.)
  constexpr guint32 kDoNotQueue = 0x4;
  GVariant* reply = gio.call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", gio.variant_new("(su)", application_id.c_str(), kDoNotQueue),
                                  reinterpret_cast<const GVariantType*>("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    if (error) gio.error_free(error);
    return InstanceClaim::unknown;
  }
  guint32 answer = 0;
  gio.variant_get(reply, "(u)", &answer);
  gio.variant_unref(reply);
  // 1: the primary owner now, 4: already the owner; 3: another owner.
  if (answer == 1 || answer == 4) return InstanceClaim::first;
  if (answer == 3) return InstanceClaim::second;
  return InstanceClaim::unknown;
}

#else

InstanceClaim claim_desktop_instance(const std::string&) { return InstanceClaim::unknown; }

#endif

}  // namespace kv::platform
