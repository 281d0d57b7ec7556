/*
 * Holds the markup, style and scripts of two dashboard pages and a notice page, and hands each out
 * as a complete HTML document. assemble() joins the shared frame, STYLE and COMMON_SCRIPT with one
 * page's own markup and script. In the browser the shared script signs the user in, keeps the
 * token in sessionStorage under one key, so that both pages share a sign-in within a tab, and then
 * calls the page's enter(user). Page scripts reach the JSON API through api(), which adds the
 * token and signs the user out on a 401 from a path other than the sign-in.
 */
#include "pages.hpp"

#include <string>

namespace tavio::service {
namespace {

// Shared by both dashboard pages; the Google notice page carries its own short style. The scripts
// show and hide parts through the `hidden` attribute, and the last rule makes that attribute win
// over any display rule. Without it, "label { display: block }" would keep the "Remove the saved
// API key" row visible while its hidden attribute is set. Messages use pre-wrap and word breaking
// so that line breaks in an error survive and a long key or address stays inside its box.
constexpr std::string_view STYLE = R"css(
  body { margin: 0; font-family: system-ui, sans-serif; background: #0b1020; color: #e2e8f0; }
  main { max-width: 720px; margin: 40px auto; padding: 0 20px; }
  h1 { font-size: 24px; } h1 span { color: #22d3ee; }
  h2 { font-size: 17px; margin-top: 32px; } section > h2:first-child { margin-top: 0; }
  a { color: #22d3ee; }
  nav { font-size: 14px; } nav a { margin-right: 14px; }
  section { background: rgba(255,255,255,0.05); border: 1px solid rgba(255,255,255,0.1); border-radius: 12px; padding: 20px; margin-top: 16px; }
  input, select { background: rgba(0,0,0,0.3); border: 1px solid rgba(255,255,255,0.15); border-radius: 8px; color: inherit; padding: 8px 10px; margin: 4px 0; width: 100%; box-sizing: border-box; }
  input:disabled { opacity: 0.6; }
  input[type=checkbox] { width: auto; margin-right: 6px; }
  label { display: block; font-size: 14px; margin-top: 10px; }
  button { background: #0891b2; color: white; border: 0; border-radius: 8px; padding: 8px 14px; cursor: pointer; margin-top: 8px; margin-right: 6px; }
  button:disabled { opacity: 0.6; cursor: default; }
  button.quiet { background: transparent; border: 1px solid rgba(255,255,255,0.2); }
  button.danger { background: #b91c1c; }
  table { width: 100%; border-collapse: collapse; } td, th { text-align: left; padding: 6px 4px; border-bottom: 1px solid rgba(255,255,255,0.08); font-size: 14px; }
  code { font-family: ui-monospace, monospace; }
  .error { background: rgba(248,113,113,0.15); color: #f87171; padding: 8px 10px; border-radius: 8px; margin-top: 8px; white-space: pre-wrap; word-break: break-word; }
  .notice { background: rgba(74,222,128,0.12); color: #4ade80; padding: 8px 10px; border-radius: 8px; margin-top: 8px; word-break: break-all; white-space: pre-wrap; }
  .muted { color: #94a3b8; font-size: 13px; }
  .chips span { margin-right: 6px; }
  .chips button { background: rgba(34,211,238,0.12); color: #e2e8f0; font-family: ui-monospace, monospace; font-size: 12px; padding: 4px 8px; }
  [hidden] { display: none !important; }
)css";

// The sign-in, the sign-out and the calls to the JSON API that every dashboard page shares. A page defines enter(user) (called once signed in) and may define leave().
constexpr std::string_view COMMON_SCRIPT = R"js(
  var TOKEN_KEY = 'tavio-dashboard-token';
  var $ = function (id) { return document.getElementById(id); };
  function show(el, text) { el.textContent = text; el.hidden = !text; }
  function api(method, path, body) {
    var headers = { 'Content-Type': 'application/json' };
    var token = sessionStorage.getItem(TOKEN_KEY);
    if (token) headers['Authorization'] = 'Bearer ' + token;
    return fetch(path, { method: method, headers: headers, body: body === undefined ? undefined : JSON.stringify(body) })
      .then(function (r) {
        return r.json().catch(function () { return {}; }).then(function (data) {
          if (r.status === 401 && path !== '/api/tavio/auth') { signOut(); }
          if (!r.ok) {
            var e = new Error(typeof data.error === 'string' ? data.error : 'Request failed (' + r.status + ')');
            e.status = r.status;
            throw e;
          }
          return data;
        });
      });
  }
  function signOut() {
    sessionStorage.removeItem(TOKEN_KEY);
    $('app').hidden = true; $('signin').hidden = false;
    if (typeof leave === 'function') leave();
  }
  function signedIn(user) {
    $('who').textContent = (user.name || '') + ' <' + (user.email || '') + '>';
    $('signin').hidden = true; $('app').hidden = false;
    enter(user);
  }
  $('signin-form').onsubmit = function (ev) {
    ev.preventDefault();
    show($('signin-error'), '');
    api('POST', '/api/tavio/auth', { email: $('email').value, password: $('password').value })
      .then(function (data) { sessionStorage.setItem(TOKEN_KEY, data.token); $('password').value = ''; signedIn(data.user); })
      .catch(function (e) { show($('signin-error'), e.message); });
  };
  $('signout').onclick = signOut;
  if (sessionStorage.getItem(TOKEN_KEY)) {
    api('POST', '/api/tavio/validate').then(function (data) { signedIn(data.user); }).catch(function () { signOut(); });
  }
)js";

// API_KEYS_SCRIPT finds these elements by id, so an id changed here must change there too. The
// five column heads match the row the script builds: four text cells and one for the Revoke
// button. The notices, the "No API keys yet." line and the accounts section start hidden: a
// message appears once it has text, the line once an empty list has been loaded, and the accounts
// section when the signed-in user is the owner.
constexpr std::string_view API_KEYS_APP = R"html(
    <section>
      <h2>Create an API key</h2>
      <form id="create-form">
        <input id="label" placeholder="Label (for example: laptop)" maxlength="100">
        <button type="submit">Create key</button>
      </form>
      <div id="new-key" class="notice" hidden></div>
      <div id="keys-error" class="error" hidden></div>
    </section>
    <section>
      <h2>Your API keys</h2>
      <table><thead><tr><th>Label</th><th>Key</th><th>Created</th><th>Last used</th><th></th></tr></thead>
      <tbody id="keys"></tbody></table>
      <p id="no-keys" class="muted" hidden>No API keys yet.</p>
    </section>
    <section id="accounts" hidden>
      <h2>Add an account</h2>
      <form id="user-form">
        <input id="new-email" type="email" placeholder="Email" required>
        <input id="new-name" placeholder="Name (optional)">
        <input id="new-password" type="password" placeholder="Password (at least 8 characters)" autocomplete="new-password" required>
        <button type="submit">Add account</button>
      </form>
      <div id="user-notice" class="notice" hidden></div>
      <div id="user-error" class="error" hidden></div>
    </section>
)html";

// enter() shows the account form to an owner and calls load(), which fetches the keys and passes
// them to renderKeys(). The table is emptied and rebuilt each time, so creating or revoking a key
// simply loads again without doubling rows. Labels are written through textContent, so markup in a
// label appears as plain characters. The full key is shown from the answer to its creation; the
// rows have just a prefix. Revoking first clears that notice, so a revoked key is not left on
// display. A time of 0 or null is shown as "-". This page needs no leave().
constexpr std::string_view API_KEYS_SCRIPT = R"js(
  function when(ms) { return ms ? new Date(ms).toLocaleString() : '-'; }
  function renderKeys(keys) {
    var body = $('keys');
    body.textContent = '';
    keys.forEach(function (k) {
      var tr = document.createElement('tr');
      [k.label, k.prefix + '\u2026', when(k.created_at), when(k.last_used_at)].forEach(function (text, i) {
        var td = document.createElement('td');
        if (i === 1) { var c = document.createElement('code'); c.textContent = text; td.appendChild(c); } else { td.textContent = text; }
        tr.appendChild(td);
      });
      var td = document.createElement('td');
      var b = document.createElement('button');
      b.className = 'danger'; b.type = 'button'; b.textContent = 'Revoke';
      b.onclick = function () {
        if (!confirm('Revoke the key "' + k.label + '"? Apps using it will be signed out.')) return;
        show($('new-key'), '');
        api('DELETE', '/api/tavio/keys/' + encodeURIComponent(k.id)).then(load).catch(function (e) { show($('keys-error'), e.message); });
      };
      td.appendChild(b); tr.appendChild(td); body.appendChild(tr);
    });
    $('no-keys').hidden = keys.length > 0;
  }
  function load() {
    return api('GET', '/api/tavio/keys').then(function (data) { renderKeys(data.keys || []); });
  }
  function enter(user) {
    $('accounts').hidden = !user.owner;
    load().catch(function (e) { show($('keys-error'), e.message); });
  }
  $('create-form').onsubmit = function (ev) {
    ev.preventDefault();
    show($('keys-error'), ''); show($('new-key'), '');
    api('POST', '/api/tavio/keys', { label: $('label').value })
      .then(function (data) {
        show($('new-key'), 'New key: ' + data.key + '  \u2014 copy it now, it will not be shown again.');
        $('label').value = '';
        return load();
      })
      .catch(function (e) { show($('keys-error'), e.message); });
  };
  $('user-form').onsubmit = function (ev) {
    ev.preventDefault();
    show($('user-error'), ''); show($('user-notice'), '');
    api('POST', '/api/tavio/users', { email: $('new-email').value, name: $('new-name').value, password: $('new-password').value })
      .then(function (data) {
        show($('user-notice'), 'Account added: ' + data.user.email);
        $('new-email').value = ''; $('new-name').value = ''; $('new-password').value = '';
      })
      .catch(function (e) { show($('user-error'), e.message); });
  };
)js";

// The form stays hidden until the settings have been loaded. The "refused" box stands outside it
// so that a failed load can still be explained while the form is hidden. Test and List are of type
// "button", because a submit button would save the form. In "listed", the introducing span must
// remain the first child: the script keeps that one and removes the rest before adding new model
// names. The "upstream-models" datalist is what the model fields refer to for their suggestions,
// and it is filled by the same listing.
constexpr std::string_view MODEL_APP = R"html(
    <div id="refused" class="error" hidden></div>
    <form id="settings" hidden autocomplete="off">
      <section>
        <h2>Upstream service</h2>
        <p class="muted">An OpenAI-compatible chat-completions service, for example
          <code>http://127.0.0.1:11434/v1</code> or <code>https://api.openai.com/v1</code>.
          Settings made by environment variables win and cannot be changed here.</p>
        <label for="url">Address</label>
        <input id="url" placeholder="http://127.0.0.1:11434/v1" spellcheck="false">
        <div id="url-env" class="muted" hidden>Set by UPSTREAM_URL.</div>
        <label for="api-key">API key</label>
        <input id="api-key" type="password" autocomplete="new-password" spellcheck="false">
        <div id="key-state" class="muted"></div>
        <label id="clear-key-row"><input id="clear-key" type="checkbox">Remove the saved API key</label>
      </section>
      <section>
        <h2>Models</h2>
        <p class="muted">The upstream model used for each model name of the app. Empty: the name is sent as it is.</p>
        <table><thead><tr><th>App model</th><th>Upstream model</th></tr></thead><tbody id="models"></tbody></table>
        <datalist id="upstream-models"></datalist>
        <button id="list" type="button" class="quiet">List the upstream's models</button>
        <div id="list-error" class="error" hidden></div>
        <div id="listed" class="chips" hidden><span class="muted">Use for every model name:</span></div>
      </section>
      <section>
        <button id="save" type="submit">Save</button>
        <button id="test" type="button" class="quiet">Test</button>
        <select id="test-model" style="width: auto"></select>
        <div id="notice" class="notice" hidden></div>
        <div id="error" class="error" hidden></div>
        <div id="test-result" class="notice" hidden></div>
        <div id="test-error" class="error" hidden></div>
      </section>
    </form>
)html";

// render() fills the form from the service's answer, and draft() reads it back for Save and Test,
// so values can be tried before they are saved. The key field is always blanked by render();
// draft() omits api_key when it is empty, which keeps the saved key, and removal needs the
// checkbox. Model fields set by the environment are disabled and left out: with "auto" set there,
// `models` carries the other three names. List sends the address and any typed key alone.
// busy(false) follows the catch, so the buttons come back after a failure too.
constexpr std::string_view MODEL_SCRIPT = R"js(
  var state = null;
  function clearMessages() {
    ['notice', 'error', 'test-result', 'test-error', 'list-error', 'refused'].forEach(function (id) { show($(id), ''); });
  }
  function render(s) {
    state = s;
    $('url').value = s.url || '';
    $('url').disabled = s.url_from_env;
    $('url-env').hidden = !s.url_from_env;
    $('api-key').value = '';
    $('api-key').disabled = s.api_key_from_env;
    $('api-key').placeholder = s.api_key_set ? 'Leave empty to keep the saved key' : 'None (not needed by local servers)';
    $('key-state').textContent = s.api_key_from_env ? 'Set by UPSTREAM_API_KEY: ' + s.api_key_hint
      : (s.api_key_set ? 'A key is saved: ' + s.api_key_hint : 'No key is saved.');
    $('clear-key').checked = false;
    $('clear-key-row').hidden = !s.api_key_set || s.api_key_from_env;
    var body = $('models');
    body.textContent = '';
    var select = $('test-model');
    var chosen = select.value;
    select.textContent = '';
    s.models.forEach(function (m) {
      var tr = document.createElement('tr');
      var name = document.createElement('td');
      var code = document.createElement('code'); code.textContent = m.name; name.appendChild(code);
      var cell = document.createElement('td');
      var input = document.createElement('input');
      input.setAttribute('list', 'upstream-models');
      input.dataset.model = m.name;
      input.spellcheck = false;
      input.value = m.from_env ? m.upstream : (m.model || '');
      input.disabled = m.from_env;
      input.placeholder = m.name;
      cell.appendChild(input);
      if (m.from_env) {
        var note = document.createElement('div'); note.className = 'muted'; note.textContent = 'Set by the environment.';
        cell.appendChild(note);
      }
      tr.appendChild(name); tr.appendChild(cell); body.appendChild(tr);
      var opt = document.createElement('option'); opt.value = m.name; opt.textContent = m.name; select.appendChild(opt);
    });
    if (chosen) select.value = chosen;
  }
  // The form's values, as the service takes them: an empty key field keeps the saved key.
  function draft() {
    var d = { url: $('url').value.trim(), models: {} };
    var key = $('api-key').value;
    if (key) d.api_key = key;
    if ($('clear-key').checked) d.clear_api_key = true;
    Array.prototype.forEach.call(document.querySelectorAll('#models input'), function (input) {
      if (!input.disabled) d.models[input.dataset.model] = input.value.trim();
    });
    return d;
  }
  function enter() {
    clearMessages();
    api('GET', '/api/tavio/upstream')
      .then(function (s) { render(s); $('settings').hidden = false; })
      .catch(function (e) {
        $('settings').hidden = true;
        show($('refused'), e.message);
      });
  }
  function leave() { $('settings').hidden = true; state = null; }
  function busy(on) { ['save', 'test', 'list'].forEach(function (id) { $(id).disabled = on; }); }
  $('settings').onsubmit = function (ev) {
    ev.preventDefault();
    clearMessages(); busy(true);
    api('PUT', '/api/tavio/upstream', draft())
      .then(function (s) { render(s); show($('notice'), 'Saved. New chats use these settings.'); })
      .catch(function (e) { show($('error'), e.message); })
      .then(function () { busy(false); });
  };
  $('test').onclick = function () {
    clearMessages(); busy(true);
    show($('test-result'), 'Sending a test chat\u2026');
    var d = draft();
    d.model = $('test-model').value;
    api('POST', '/api/tavio/upstream/test', d)
      .then(function (r) {
        show($('test-result'), '');
        if (r.ok) show($('test-result'), 'The upstream answered (' + r.model + '): ' + (r.answer || '(an empty text)'));
        else show($('test-error'), 'The test failed (' + r.model + '): ' + r.error);
      })
      .catch(function (e) { show($('test-result'), ''); show($('test-error'), e.message); })
      .then(function () { busy(false); });
  };
  $('list').onclick = function () {
    clearMessages(); busy(true);
    var d = draft();
    api('POST', '/api/tavio/upstream/models', { url: d.url, api_key: d.api_key })
      .then(function (r) {
        var list = $('upstream-models'), chips = $('listed');
        list.textContent = '';
        while (chips.children.length > 1) chips.removeChild(chips.lastChild);
        r.models.forEach(function (id) {
          var opt = document.createElement('option'); opt.value = id; list.appendChild(opt);
          var b = document.createElement('button'); b.type = 'button'; b.textContent = id;
          b.title = 'Use for every model name that the environment does not set';
          b.onclick = function () {
            Array.prototype.forEach.call(document.querySelectorAll('#models input'), function (input) {
              if (!input.disabled) input.value = id;
            });
          };
          chips.appendChild(b);
        });
        chips.hidden = r.models.length === 0;
        if (r.models.length === 0) show($('list-error'), 'The upstream lists no models.');
      })
      .catch(function (e) { show($('list-error'), e.message); })
      .then(function () { busy(false); });
  };
)js";

// Builds a page without script or form: it explains that this sign-in is unavailable and names the
// ways that do work. It does not go through assemble(), so a change to the dashboard's frame or
// STYLE does not reach it.
std::string google_page_text() {
  std::string page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tavio Code - Google sign-in</title>
<style>
  body { margin: 0; font-family: system-ui, sans-serif; background: #0b1020; color: #e2e8f0; }
  main { max-width: 560px; margin: 60px auto; padding: 0 20px; line-height: 1.5; }
  a { color: #22d3ee; }
</style>
</head>
<body>
<main>
  <h1>)html";
  // The first literal stops right after "<h1>", so the heading follows without extra white space.
  // Both texts are inserted as markup, without escaping, so a "<" or "&" meant as a character has
  // to be written as an entity in the constants.
  page.append(GOOGLE_UNAVAILABLE_HEADING).append("</h1>\n  <p>").append(GOOGLE_UNAVAILABLE_TEXT).append("</p>\n");
  // The link is relative to the host, so it keeps working on whichever port the service uses.
  page.append(R"html(  <p>Close this window and, in Tavio Code, sign in with your email and password
  (the first sign-in on a new installation creates your account), or with an API key
  created on the <a href="/dashboard/api-keys">API keys page</a>.</p>
</main>
</body>
</html>
)html");
  return page;
}

// A dashboard page: the heading, the links between the pages, the sign-in form with its
// introduction, and once signed in the signed-in line followed by `app`.
struct DashboardPage {
  // The fields are initialized by position and share one type, so two swapped arguments would
  // still compile; keep this order in the calls below. assemble() copies the text, so the views
  // need to be valid only during that call. This one ends up in the browser's title after "Tavio
  // Code - ".
  std::string_view title;
  std::string_view heading;
  // Shown above the sign-in form, so a visitor reads it before having an account session.
  std::string_view sign_in_text;
  // Placed inside the "app" element, which stays hidden until signedIn() reveals it. Its ids must
  // differ from those of the frame, such as "email", "password", "who" and "signout".
  std::string_view app;
  // Must define enter(user), and may define leave() to tidy up at sign-out. It can use $, show()
  // and api() from COMMON_SCRIPT.
  std::string_view script;
};

// Joins the parts in document order: head with the inlined style, heading, links, sign-in section,
// hidden "app" section, script. Nothing is escaped on the way, so the fields must already be valid
// HTML or JavaScript for the place they go to. The result needs no further style or script
// request.
std::string assemble(const DashboardPage& p) {
  std::string page = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Tavio Code - ";
  page.append(p.title).append("</title>\n<style>").append(STYLE).append("</style>\n</head>\n<body>\n<main>\n");
  page.append("  <h1>Tavio <span>Code</span> &mdash; ").append(p.heading).append("</h1>\n");
  // The links and the sign-in form are the same on both pages. The form starts visible and "app"
  // hidden, which is the right state without a stored token; with one, the shared script has it
  // validated first and then swaps the two.
  page.append(R"html(  <nav><a href="/dashboard/api-keys">API keys</a><a href="/dashboard/model">Model service</a></nav>
  <section id="signin">
    <p class="muted">)html");
  page.append(p.sign_in_text);
  page.append(R"html(</p>
    <form id="signin-form">
      <input id="email" type="email" placeholder="Email" autocomplete="username" required>
      <input id="password" type="password" placeholder="Password" autocomplete="current-password" required>
      <button type="submit">Sign in</button>
    </form>
    <div id="signin-error" class="error" hidden></div>
  </section>
  <div id="app" hidden>
    <p class="muted">Signed in as <span id="who"></span>. <button class="quiet" id="signout" type="button">Sign out</button></p>)html");
  // Closes "app" and puts the scripts after the markup, because they look up elements as soon as
  // they run. Both share one function, so COMMON_SCRIPT can call the page's enter() and leave()
  // without making them global. The shared part has to come first: it assigns $, which the page
  // script uses at once to attach its handlers. The answer to a token check started there is
  // handled after the whole script has run, so enter() finds the page's variables ready.
  page.append(p.app).append("  </div>\n</main>\n<script>\n(function () {").append(COMMON_SCRIPT).append(p.script);
  // The closing parentheses call the function that wraps the scripts; without them nothing on the
  // page would react.
  page.append("})();\n</script>\n</body>\n</html>\n");
  return page;
}

}  // namespace

// The page is built on the first call and kept in a function-local static. C++ initializes such a
// static once, even when several threads arrive together, and the returned view stays valid until
// the program's statics are destroyed. The text holds no user data, so the same page can serve
// each visitor; the script fetches the rest after sign-in.
std::string_view dashboard_page() {
  static const std::string page = assemble({"API keys", "API keys", "Sign in with your account to manage its API keys.",
                                             API_KEYS_APP, API_KEYS_SCRIPT});
  return page;
}

// Built once and kept in the same way as dashboard_page(). The introduction asks for the owner
// account; when the settings request fails for a signed-in user, enter() shows the service's
// message instead of the form.
std::string_view model_page() {
  static const std::string page =
      assemble({"Model service", "Model service",
                "Sign in with the owner account of this service to set the model service that chats are sent to.",
                MODEL_APP, MODEL_SCRIPT});
  return page;
}

// Built once as well, and the view refers to the stored string rather than to a temporary, so
// callers may hold it after the call.
std::string_view google_page() {
  static const std::string page = google_page_text();
  return page;
}

}  // namespace tavio::service
