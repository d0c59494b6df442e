/*
 * Supplies the creation settings and page scripts of the splash and main windows. Each attributes
 * function starts from the struct's defaults and changes only what sets its window apart,
 * including the script. The splash starts visible, while the main window starts hidden and is the
 * one marked to take over on page load.
 */
#include "shell/window_attributes.h"

namespace kv {

std::string splash_init_script() {
  // The final "true" catches the event in the capture phase, before handlers on the page's
  // elements see it.
  return "(function () {\n"
         "  document.addEventListener('contextmenu', function (e) { e.preventDefault(); }, true);\n"
         "  window.addEventListener('unhandledrejection', function (e) {\n"
         "    var reason = e ? e.reason : null;\n"
         "    var message = reason && reason.message;\n"
         "    if (typeof message === 'string' && message.indexOf('Failed to fetch') !== -1) {\n"
         "      setTimeout(function () { window.location.reload(); }, 2000);\n"
         "    }\n"
         "  });\n"
         "})();\n";
}

std::string main_init_script() {
  // The body may not exist yet when this runs, hence the check and the second pass once the
  // document is parsed.
  return "(function () {\n"
         "  document.addEventListener('contextmenu', function (e) { e.preventDefault(); }, true);\n"
         "  var bg = '#f5f7fa';\n"
         "  try {\n"
         "    document.documentElement.style.background = bg;\n"
         "    if (document.body) document.body.style.backgroundColor = bg;\n"
         "    document.addEventListener('DOMContentLoaded', function () {\n"
         "      document.documentElement.style.background = bg;\n"
         "      var body = document.body;\n"
         "      if (body && !body.style.background && !body.style.backgroundColor) {\n"
         "        body.style.backgroundColor = bg;\n"
         "      }\n"
         "    }, { once: true });\n"
         "  } catch (err) {}\n"
         "})();\n";
}

WindowAttributes splash_window_attributes() {
  WindowAttributes a;
  a.label = kSplashLabel;
  a.visible = true;
  a.background = Rgb{0x0b, 0x12, 0x28};
  a.init_script = splash_init_script();
  a.hands_over_on_load = false;
  return a;
}

WindowAttributes main_window_attributes() {
  WindowAttributes a;
  a.label = kMainLabel;
  a.visible = false;
  // The same colour as '#f5f7fa' in main_init_script; change both together.
  a.background = Rgb{0xf5, 0xf7, 0xfa};
  a.init_script = main_init_script();
  a.hands_over_on_load = true;
  return a;
}

}  // namespace kv
