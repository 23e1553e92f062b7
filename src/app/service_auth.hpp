// The authentication service the page calls: sign-in, restore, the current
// session, cancel and sign-out, forwarded to the client's session manager.
//
//   auto auth = std::make_shared<app::AuthService>(client->sessions());
//   …                                  // once the store exists:
//   auth->SetJobCancel([store] { (void)store->CancelJob(Context::Background()); });
//   client->sessions().SetOnChange(app::SessionChangeHook(auth, server));
//   methods = app::AuthServiceMethods(auth);   // register with the bridge
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/emitter.hpp"
#include "bridge/bridge.hpp"
#include "speech/client.hpp"

namespace tavrel::app {

class AuthService {
 public:
  explicit AuthService(speech::Sessions& sessions) : sessions_(sessions) {}

  // The hook that cancels the store's running job (set once the store exists).
  void SetJobCancel(std::function<void()> fn);
  void CancelJob();

  Result<speech::SessionInfo> Login(const Context& ctx, const std::string& username, const std::string& password);
  Result<speech::SessionInfo> RestoreSession(const Context& ctx);
  speech::SessionInfo GetSession();
  void CancelLogin();
  // Cancels the running job first, so that no job keeps using credentials
  // that are being removed, then signs out.
  Result<void> Logout(const Context& ctx);

 private:
  speech::Sessions& sessions_;
  std::mutex mu_;
  std::function<void()> jobCancel_;
};

// The bound methods of "AuthService": Login, RestoreSession, GetSession,
// CancelLogin, Logout.
std::vector<bridge::Method> AuthServiceMethods(std::shared_ptr<AuthService> auth);

// The session manager's change hook: on a session without a user name the
// running job is cancelled first; then "auth:changed" goes to the page with
// the session record.
speech::Sessions::ChangeFunc SessionChangeHook(std::shared_ptr<AuthService> auth, std::shared_ptr<Emitter> emitter);

}  // namespace tavrel::app
