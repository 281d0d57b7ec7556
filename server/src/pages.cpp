#include "pages.hpp"

namespace tavio::service {
namespace {

constexpr std::string_view DASHBOARD = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavio Code - API keys</title>
<style>
  body { margin: 0; font-family: system-ui, sans-serif; background: #0b1020; color: #e2e8f0; }
  main { max-width: 720px; margin: 40px auto; padding: 0 20px; }
  h1 { font-size: 24px; } h1 span { color: #22d3ee; }
  h2 { font-size: 17px; margin-top: 32px; }
  section { background: rgba(255,255,255,0.05); border: 1px solid rgba(255,255,255,0.1); border-radius: 12px; padding: 20px; margin-top: 16px; }
  input { background: rgba(0,0,0,0.3); border: 1px solid rgba(255,255,255,0.15); border-radius: 8px; color: inherit; padding: 8px 10px; margin: 4px 0; width: 100%; box-sizing: border-box; }
  button { background: #0891b2; color: white; border: 0; border-radius: 8px; padding: 8px 14px; cursor: pointer; margin-top: 8px; }
  button.quiet { background: transparent; border: 1px solid rgba(255,255,255,0.2); }
  button.danger { background: #b91c1c; }
  table { width: 100%; border-collapse: collapse; } td, th { text-align: left; padding: 6px 4px; border-bottom: 1px solid rgba(255,255,255,0.08); font-size: 14px; }
  code { font-family: ui-monospace, monospace; }
  .error { background: rgba(248,113,113,0.15); color: #f87171; padding: 8px 10px; border-radius: 8px; margin-top: 8px; }
  .notice { background: rgba(74,222,128,0.12); color: #4ade80; padding: 8px 10px; border-radius: 8px; margin-top: 8px; word-break: break-all; }
  .muted { color: #94a3b8; font-size: 13px; }
  [hidden] { display: none !important; }
</style>
</head>
<body>
<main>
  <h1>Tavio <span>Code</span> &mdash; API keys</h1>
  <section id="signin">
    <p class="muted">Sign in with your account to manage its API keys.</p>
    <form id="signin-form">
      <input id="email" type="email" placeholder="Email" autocomplete="username" required>
      <input id="password" type="password" placeholder="Password" autocomplete="current-password" required>
      <button type="submit">Sign in</button>
    </form>
    <div id="signin-error" class="error" hidden></div>
  </section>
  <div id="app" hidden>
    <p class="muted">Signed in as <span id="who"></span>. <button class="quiet" id="signout" type="button">Sign out</button></p>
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
  </div>
</main>
<script>
(function () {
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
          if (!r.ok) throw new Error(typeof data.error === 'string' ? data.error : 'Request failed (' + r.status + ')');
          return data;
        });
      });
  }
  function when(ms) { return ms ? new Date(ms).toLocaleString() : '-'; }
  function signOut() {
    sessionStorage.removeItem(TOKEN_KEY);
    $('app').hidden = true; $('signin').hidden = false;
  }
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
    $('who').textContent = (user.name || '') + ' <' + (user.email || '') + '>';
    $('accounts').hidden = !user.owner;
    $('signin').hidden = true; $('app').hidden = false;
    load().catch(function (e) { show($('keys-error'), e.message); });
  }
  $('signin-form').onsubmit = function (ev) {
    ev.preventDefault();
    show($('signin-error'), '');
    api('POST', '/api/tavio/auth', { email: $('email').value, password: $('password').value })
      .then(function (data) { sessionStorage.setItem(TOKEN_KEY, data.token); $('password').value = ''; enter(data.user); })
      .catch(function (e) { show($('signin-error'), e.message); });
  };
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
  $('signout').onclick = signOut;
  if (sessionStorage.getItem(TOKEN_KEY)) {
    api('POST', '/api/tavio/validate').then(function (data) { enter(data.user); }).catch(function () { signOut(); });
  }
})();
</script>
</body>
</html>
)html";

constexpr std::string_view GOOGLE = R"html(<!doctype html>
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
  <h1>Google sign-in is not available</h1>
  <p>This Tavio Code server runs on your own machine and has no Google sign-in.</p>
  <p>Close this window and, in Tavio Code, sign in with your email and password
  (the first sign-in on a new installation creates your account), or with an API key
  created on the <a href="/dashboard/api-keys">API keys page</a>.</p>
</main>
</body>
</html>
)html";

}  // namespace

std::string_view dashboard_page() { return DASHBOARD; }
std::string_view google_page() { return GOOGLE; }

}  // namespace tavio::service
