// The desktop application's single-instance guard, claimed ahead of the
// application itself.
//
// The GTK webview's application (webview::App) is the first instance when
// it holds its application id as a name on the D-Bus session bus; a later
// start finds the name taken and hands its arguments over. Making that
// application needs the window libraries, which take a while to load. This
// claims the same name in the process beforehand, through GIO alone (loaded
// here, never by a headless run): the application made later in this
// process then finds the name its own and is the first instance; another
// start meanwhile finds it taken (and waits until the application answers,
// see webview::App::run).
#pragma once

#include <string>

namespace kv::platform {

enum class InstanceClaim {
  first,    // this process holds the name now
  second,   // another process holds it
  unknown,  // no session bus (or no GIO): the application decides, as without a claim
};

InstanceClaim claim_desktop_instance(const std::string& application_id);

// What the window libraries read from the environment when they start, set
// by the program before it starts any thread (the guard's bus connection,
// the start-up): setting a variable while another thread reads the
// environment (a child's launch copies it) is a data race. POSIX: without a
// GPU render node (/dev/dri/renderD*: a virtual machine, a virtual or
// remote display) WebKit's DMA-BUF renderer hands its frames over through a
// software GL (measured on two cores under Xvfb: a view's first frame after
// it was mapped took ~100 ms that way, ~25 ms the other way), so
// WEBKIT_DISABLE_DMABUF_RENDERER=1 (a value of the user's own stays).
// Windows: nothing.
void prepare_desktop_environment();

}  // namespace kv::platform
