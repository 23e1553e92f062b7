#include "app/service_auth.hpp"

namespace tavrel::app {

void AuthService::SetJobCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  jobCancel_ = std::move(fn);
}

void AuthService::CancelJob() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after its release, so a slow hook blocks nobody and one
    // that calls SetJobCancel cannot deadlock on mu_.
    fn = jobCancel_;
  }
  if (fn) fn();
}

Result<speech::SessionInfo> AuthService::Login(const Context& ctx, const std::string& username,
                                               const std::string& password) {
  return sessions_.Login(ctx, username, password);
}

Result<speech::SessionInfo> AuthService::RestoreSession(const Context& ctx) { return sessions_.RestoreSession(ctx); }

speech::SessionInfo AuthService::GetSession() { return sessions_.GetSession(); }

void AuthService::CancelLogin() { sessions_.CancelLogin(); }

Result<void> AuthService::Logout(const Context& ctx) {
  CancelJob();
  return sessions_.Logout(ctx);
}

std::vector<bridge::Method> AuthServiceMethods(std::shared_ptr<AuthService> auth) {
  const std::string svc = "AuthService";
  std::vector<bridge::Method> m;
  m.push_back(bridge::BindTyped<speech::SessionInfo, std::string, std::string>(
      svc, "Login", [auth](const Context& ctx, std::string user, std::string password) {
        return auth->Login(ctx, user, password);
      }));
  m.push_back(bridge::BindTyped<speech::SessionInfo>(
      svc, "RestoreSession", [auth](const Context& ctx) { return auth->RestoreSession(ctx); }));
  m.push_back(bridge::BindTyped<speech::SessionInfo>(
      svc, "GetSession", [auth](const Context&) -> Result<speech::SessionInfo> { return auth->GetSession(); }));
  m.push_back(bridge::BindTyped<void>(svc, "CancelLogin", [auth](const Context&) -> Result<void> {
    auth->CancelLogin();
    return Ok();
  }));
  m.push_back(bridge::BindTyped<void>(svc, "Logout", [auth](const Context& ctx) { return auth->Logout(ctx); }));
  return m;
}

speech::Sessions::ChangeFunc SessionChangeHook(std::shared_ptr<AuthService> auth, std::shared_ptr<Emitter> emitter) {
  return [auth, emitter](const speech::SessionInfo& info) {
    if (info.Username.empty()) auth->CancelJob();
    // Without an emitter the event is dropped, but the job has been cancelled all the same.
    if (emitter) EmitRecord(*emitter, "auth:changed", info);
  };
}

}  // namespace tavrel::app
