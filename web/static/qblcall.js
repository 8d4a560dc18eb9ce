// Requests of the program's pages: the pairing token (kept on a tablet), a request id per user
// action, the program's own words for a failure, and one resend of a write under the same id,
// so a connection that broke after the program acted never makes it act twice.
(function () {
  "use strict";

  function newRequestId() {
    if (window.crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
    const b = new Uint8Array(16);
    crypto.getRandomValues(b);
    return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  }

  class ApiError extends Error {
    constructor(message, reply, status) {
      super(message);
      this.reply = reply;
      this.status = status;
    }
    get code() {
      return (this.reply && this.reply.code) || (this.status === 401 ? "unauthorized" : "");
    }
  }

  // The pairing token: the one in the address, else the one a tablet page kept when the program
  // last took it. A kept token is dropped when the program refuses it (the PC renewed its
  // token), so the page says it is not paired instead of trying it again.
  const TOKEN_KEY = "qbl.pair_token";
  function keptToken() {
    try {
      return localStorage.getItem(TOKEN_KEY) || "";
    } catch (e) {
      return ""; // a browser that keeps nothing: only the address carries the token
    }
  }
  function keepToken(token, taken) {
    try {
      if (taken && localStorage.getItem(TOKEN_KEY) !== token) localStorage.setItem(TOKEN_KEY, token);
      else if (!taken && localStorage.getItem(TOKEN_KEY) === token) localStorage.removeItem(TOKEN_KEY);
    } catch (e) {
      // as above
    }
  }

  function failureText(reply, status) {
    if (reply && typeof reply.error === "string" && reply.error)
      return reply.hint ? reply.error + "（" + reply.hint + "）" : reply.error;
    return "电脑端没有正常回应（HTTP " + status + "）";
  }

  // cfg: token (sent as X-QBL-Token), keep (the token is kept for the next visit once the
  // program takes it, and dropped when the program refuses it), offlineText (the failure when
  // the program cannot be reached), resend(path) (whether a write may be resent; every write
  // when absent) and onStatus(status) (0 when nothing answered).
  function client(cfg) {
    const c = cfg || {};
    return async function send(method, path, body, requestId) {
      const headers = {};
      if (c.token) headers["X-QBL-Token"] = c.token;
      const opts = { method, headers, cache: "no-store" };
      const write = method !== "GET";
      if (write) {
        headers["X-QBL-Request-Id"] = requestId || newRequestId();
        if (body instanceof FormData) opts.body = body;
        else if (body !== undefined) {
          headers["Content-Type"] = "application/json";
          opts.body = JSON.stringify(body);
        }
      }
      const tries = write && (!c.resend || c.resend(path)) ? 2 : 1;
      let res = null;
      for (let i = 0; i < tries && !res; i++) {
        try {
          res = await fetch(path, opts);
        } catch (e) {
          if (i + 1 >= tries) {
            if (c.onStatus) c.onStatus(0);
            throw new ApiError(c.offlineText || "连不上 Quorbel 电脑端", null, 0);
          }
        }
      }
      let reply = null;
      try {
        reply = await res.json();
      } catch (e) {
        reply = null;
      }
      if (c.keep && c.token && (res.ok || res.status === 401)) keepToken(c.token, res.ok);
      if (c.onStatus) c.onStatus(res.status);
      if (!res.ok || !reply || reply.ok === false) throw new ApiError(failureText(reply, res.status), reply, res.status);
      return reply;
    };
  }

  window.QblCall = {
    token: new URLSearchParams(location.search).get("token") || keptToken(),
    newRequestId,
    ApiError,
    failureText,
    client,
  };
})();
