/*
 * Supplies the texts of the close question, builds the script that draws it and reads the messages
 * the script posts back. The texts, the token and the channel name travel into the script as one
 * JSON object, and the user's choice returns as a short string that parse_close_answer sorts into
 * a kind. The forms "asked:", "close:" and "cancel" are written out on both sides, so they must
 * change together. The token is only extracted here, not compared with the one given to the
 * script.
 */
#include "shell/close_question.h"

#include <nlohmann/json.hpp>

namespace kv {

// The match is exact, so "EN" or "en-US" also gets the Arabic texts. The views point at string
// literals and stay valid for the whole run, whatever happens to `language`.
CloseQuestionTexts close_question_texts(std::string_view language) {
  if (language == "en") {
    return {"Close Kestavion?",
            "Other tills on this network use this computer's server. They stop working until Kestavion is "
            "started here again.",
            "Close", "Cancel", false};
  }
  if (language == "fr") {
    return {"Fermer Kestavion ?",
            "Les autres caisses du r\u00e9seau utilisent le serveur de cet ordinateur. Elles cessent de "
            "fonctionner jusqu\u2019au prochain d\u00e9marrage de Kestavion ici.",
            "Fermer", "Annuler", false};
  }
  // The one set with right_to_left true; the script turns that into the dialog's direction.
  return {"\u0625\u063a\u0644\u0627\u0642 Kestavion\u061f",
          "\u062a\u0633\u062a\u062e\u062f\u0645 \u0646\u0642\u0627\u0637 \u0627\u0644\u0628\u064a\u0639 "
          "\u0627\u0644\u0623\u062e\u0631\u0649 \u0639\u0644\u0649 \u0647\u0630\u0647 \u0627\u0644\u0634\u0628\u0643"
          "\u0629 \u062e\u0627\u062f\u0645 \u0647\u0630\u0627 \u0627\u0644\u062c\u0647\u0627\u0632. \u0633\u062a"
          "\u062a\u0648\u0642\u0641 \u0639\u0646 \u0627\u0644\u0639\u0645\u0644 \u062d\u062a\u0649 \u064a\u064f"
          "\u0634\u063a\u0651\u064e\u0644 Kestavion \u0647\u0646\u0627 \u0645\u0646 \u062c\u062f\u064a\u062f.",
          "\u0625\u063a\u0644\u0627\u0642", "\u0625\u0644\u063a\u0627\u0621", true};
}

// The script is a function that calls itself with the JSON object as `t`. If an element with the
// question's id exists, it focuses that element's first button, which is Cancel because it is
// appended first, and returns without posting. The dialog on screen then still answers with the
// token of the script that drew it, and the token of the later call is never used.
std::string close_question_script(std::string_view language, std::string_view token) {
  // Either button and Escape remove the dialog before they post, so a later script can draw it
  // anew. `post` swallows exceptions, so the dialog still closes when the message handler is
  // missing. Escape is heard on the dialog itself, which works because the focus is moved into it.
  // "asked:" is posted last, once the question is in the page.
  const CloseQuestionTexts t = close_question_texts(language);
  // The script reads these keys by name (t.title, t.rtl, t.token), so a renamed key must be
  // changed there as well. The dumped object serves directly as a JavaScript literal: JSON
  // escaping keeps quotes and line breaks in a text from ending the string, and invalid UTF-8 is
  // replaced instead of making dump throw.
  nlohmann::json texts = {{"title", std::string(t.title)},   {"body", std::string(t.body)},
                          {"close", std::string(t.close)},   {"cancel", std::string(t.cancel)},
                          {"rtl", t.right_to_left},          {"token", std::string(token)},
                          {"channel", std::string(kCloseChannel)}};
  // Built from elements and text nodes only: no text becomes markup.
  return "(function (t) {\n"
         "  var old = document.getElementById('kv-close-question');\n"
         "  if (old) { var b = old.querySelector('button'); if (b) b.focus(); return; }\n"
         "  var post = function (v) { try { window.webkit.messageHandlers[t.channel].postMessage(v); } catch (e) {} };\n"
         "  var veil = document.createElement('div');\n"
         "  veil.id = 'kv-close-question';\n"
         "  veil.dir = t.rtl ? 'rtl' : 'ltr';\n"
         "  veil.setAttribute('role', 'alertdialog');\n"
         "  veil.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:flex;align-items:center;'\n"
         "    + 'justify-content:center;background:rgba(11,18,40,.55);font:16px system-ui,sans-serif';\n"
         "  var box = document.createElement('div');\n"
         "  box.style.cssText = 'background:#fff;color:#0b1228;max-width:30em;padding:1.5em;border-radius:8px;'\n"
         "    + 'box-shadow:0 10px 40px rgba(0,0,0,.35)';\n"
         "  var h = document.createElement('h2');\n"
         "  h.textContent = t.title;\n"
         "  h.style.cssText = 'margin:0 0 .6em;font-size:1.25em';\n"
         "  var p = document.createElement('p');\n"
         "  p.textContent = t.body;\n"
         "  p.style.cssText = 'margin:0 0 1.2em;line-height:1.45';\n"
         "  var row = document.createElement('div');\n"
         "  row.style.cssText = 'display:flex;gap:.75em;justify-content:flex-end';\n"
         "  var button = function (text, strong) {\n"
         "    var b = document.createElement('button');\n"
         "    b.type = 'button';\n"
         "    b.textContent = text;\n"
         "    b.style.cssText = 'font:inherit;padding:.5em 1.2em;border-radius:6px;cursor:pointer;'\n"
         "      + (strong ? 'background:#b91c1c;color:#fff;border:1px solid #b91c1c'\n"
         "                : 'background:#fff;color:#0b1228;border:1px solid #94a3b8');\n"
         "    return b;\n"
         "  };\n"
         "  var cancel = button(t.cancel, false), close = button(t.close, true);\n"
         "  var end = function () { veil.remove(); };\n"
         "  cancel.addEventListener('click', function () { end(); post('cancel'); });\n"
         "  close.addEventListener('click', function () { end(); post('close:' + t.token); });\n"
         "  veil.addEventListener('keydown', function (e) {\n"
         "    if (e.key === 'Escape') { e.preventDefault(); end(); post('cancel'); }\n"
         "  });\n"
         "  row.appendChild(cancel);\n"
         "  row.appendChild(close);\n"
         "  box.appendChild(h);\n"
         "  box.appendChild(p);\n"
         "  box.appendChild(row);\n"
         "  veil.appendChild(box);\n"
         "  (document.body || document.documentElement).appendChild(veil);\n"
         "  cancel.focus();\n"
         "  post('asked:' + t.title);\n"
         "})(" +
         texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");\n";
}

// "close:ab12" gives the kind close with the text "ab12". A bare "close:" carries no word and
// counts as unknown, as does any other text that fits no form.
CloseAnswer parse_close_answer(std::string_view text) {
  if (text.starts_with("asked:")) {
    // Only our own titles are repeated (in the Server log).
    const std::string_view title = text.substr(6);
    // The message does not say which language was shown, so the title is compared with those of
    // all three.
    for (const char* language : {"ar", "fr", "en"}) {
      if (close_question_texts(language).title == title) return {CloseAnswerKind::asked, std::string(title)};
    }
    // A foreign title still counts as asked, but its text is dropped.
    return {CloseAnswerKind::asked, {}};
  }
  if (text == "cancel") return {CloseAnswerKind::cancel, {}};
  if (text.starts_with("close:") && text.size() > 6) return {CloseAnswerKind::close, std::string(text.substr(6))};
  return {};
}

}  // namespace kv
