// The demo web application: log in with a user name and password, show who is
// logged in and a list of things from the API, refresh the session, log out.
//
// The server keeps the session in cookies: the access and refresh tokens in
// HttpOnly cookies this script cannot see, and the logged-in marker
// ("zk-logged-in", the Unix time until which the session can be renewed),
// which it can. Every state-changing request carries the masked CSRF token
// from the "csrf_token" cookie in the "X-CSRF-Token" header.
'use strict';

(function () {
  const LOGGED_IN_COOKIE = 'zk-logged-in';
  const CSRF_COOKIE = 'csrf_token';
  const TIMEOUT_COOKIE = 'zk-api-timeout';
  const SAFE_METHODS = ['GET', 'HEAD', 'OPTIONS', 'TRACE'];

  const $ = (id) => document.getElementById(id);

  function cookie(name) {
    for (const part of document.cookie.split(';')) {
      const eq = part.indexOf('=');
      if (eq < 0) continue;
      if (part.slice(0, eq).trim() === name) {
        let value = part.slice(eq + 1).trim();
        if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1);
        return value;
      }
    }
    return '';
  }

  // Unix seconds until which the session can be renewed; 0 when logged out.
  function sessionEnd() {
    const value = Number(cookie(LOGGED_IN_COOKIE));
    return Number.isFinite(value) && value * 1000 > Date.now() ? value : 0;
  }

  // Base64 of the UTF-8 bytes of `text` (btoa alone takes Latin-1 only).
  function base64(text) {
    let binary = '';
    for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
    return btoa(binary);
  }

  function setStatus(text, state) {
    const status = $('status');
    status.textContent = text;
    if (state) status.dataset.state = state;
  }

  // Calls the API through the server. Answers {status, data, headers}; data
  // is the decoded JSON body (null when empty or not JSON).
  async function api(method, path, headers = {}, body = undefined) {
    const init = { method, headers: { Accept: 'application/json', ...headers }, credentials: 'same-origin' };
    if (!SAFE_METHODS.includes(method)) init.headers['X-CSRF-Token'] = cookie(CSRF_COOKIE);
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    // The server tells the application its own time limit for API calls.
    const limit = Number(cookie(TIMEOUT_COOKIE));
    const abort = new AbortController();
    const timer = limit > 0 ? setTimeout(() => abort.abort(), limit) : null;
    init.signal = abort.signal;
    try {
      const response = await fetch(path, init);
      const text = await response.text();
      let data = null;
      try {
        data = text ? JSON.parse(text) : null;
      } catch (e) {
        data = null;
      }
      return { status: response.status, data, headers: response.headers };
    } finally {
      if (timer) clearTimeout(timer);
    }
  }

  function errorText(result) {
    return result.data && result.data.error ? result.data.error : 'HTTP ' + result.status;
  }

  function showLoggedIn() {
    const end = sessionEnd();
    $('login-section').hidden = true;
    $('session-section').hidden = false;
    $('session-expiry').textContent = 'Session renewable until ' + new Date(end * 1000).toLocaleString() + '.';
  }

  function showLoggedOut(message) {
    $('login-section').hidden = false;
    $('session-section').hidden = true;
    $('user').textContent = '…';
    $('things').replaceChildren();
    $('things-count').textContent = '';
    $('session-expiry').textContent = '';
    setStatus(message || 'Not logged in', 'logged-out');
  }

  async function loadUser() {
    const result = await api('GET', '/api/v1/auth/whoami');
    if (result.status !== 200) {
      $('user').textContent = '(unknown)';
      setStatus('Cannot read the user: ' + errorText(result), 'error');
      return false;
    }
    const who = result.data || {};
    $('user').textContent = who.org ? who.user + ' (organisation ' + who.org + ')' : String(who.user);
    return true;
  }

  async function loadThings() {
    const result = await api('GET', '/api/v1/things');
    const rows = $('things');
    rows.replaceChildren();
    if (result.status !== 200 || !Array.isArray(result.data)) {
      setStatus('Cannot load things: ' + errorText(result), 'error');
      return false;
    }
    for (const thing of result.data) {
      const row = document.createElement('tr');
      row.dataset.id = String(thing.id);
      for (const value of [thing.id, thing.name, thing.status]) {
        const cell = document.createElement('td');
        cell.textContent = value === undefined ? '' : String(value);
        row.appendChild(cell);
      }
      rows.appendChild(row);
    }
    const count = result.headers.get('X-Query-Count');
    $('things-count').textContent = count ? '(' + count + ')' : '';
    return true;
  }

  async function enterSession(message) {
    showLoggedIn();
    setStatus(message, 'logged-in');
    const userLoaded = await loadUser();
    const thingsLoaded = await loadThings();
    if (userLoaded && thingsLoaded) setStatus(message, 'logged-in');
  }

  async function onLogin(event) {
    event.preventDefault();
    const user = $('username').value;
    const password = $('password').value;
    setStatus('Logging in…', 'busy');
    let result;
    try {
      result = await api('POST', '/api/v1/auth/login', { Authorization: 'Basic ' + base64(user + ':' + password) });
    } catch (e) {
      setStatus('Login failed: ' + e.message, 'error');
      return;
    }
    $('password').value = '';
    if (result.status !== 200) {
      setStatus('Login failed: ' + errorText(result), 'error');
      return;
    }
    const body = result.data || {};
    if (body.loginURL) {
      window.location.assign(body.loginURL);
      return;
    }
    if (body.mfaRequired || body.mfaSetupRequired) {
      setStatus('This account needs a second factor, which the demo does not support.', 'error');
      return;
    }
    if (!sessionEnd()) {
      setStatus('Login answered without a session.', 'error');
      return;
    }
    await enterSession('Logged in');
  }

  async function onRefresh() {
    setStatus('Refreshing the session…', 'busy');
    const result = await api('POST', '/api/v1/auth/refresh');
    if (result.status !== 200 || !sessionEnd()) {
      // The server has cleared the session cookies.
      showLoggedOut('Session could not be refreshed: ' + errorText(result));
      return;
    }
    await enterSession('Session refreshed');
  }

  async function onReload() {
    if (await loadThings()) setStatus('Things reloaded', 'logged-in');
  }

  async function onLogout() {
    await api('POST', '/api/v1/auth/logout');
    showLoggedOut('Logged out');
  }

  // Network failures of the buttons end up in the status line.
  function guarded(action) {
    return (event) => {
      action(event).catch((e) => setStatus('Request failed: ' + e.message, 'error'));
    };
  }

  function start() {
    $('login-form').addEventListener('submit', guarded(onLogin));
    $('refresh').addEventListener('click', guarded(onRefresh));
    $('reload').addEventListener('click', guarded(onReload));
    $('logout').addEventListener('click', guarded(onLogout));
    if (sessionEnd()) {
      enterSession('Logged in').catch((e) => setStatus('Request failed: ' + e.message, 'error'));
    } else {
      showLoggedOut();
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
