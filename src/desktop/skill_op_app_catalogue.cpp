// app_catalogue {}: the installed applications (app_catalogue.hpp) as {status, count, apps [{id,
// name, names, genericName, keywords, exec, icon, file, source}]}.
#include "core/utf8.hpp"
#include "desktop/app_catalogue.hpp"
#include "desktop/skill_op_bodies.hpp"

namespace orbitane::desktop::ops {

namespace {

OrderedJson app_record(const AppEntry& a) {
  OrderedJson o = OrderedJson::object();
  o["id"] = a.id;
  o["name"] = a.name;
  o["names"] = a.names;
  o["genericName"] = a.generic_name;
  o["keywords"] = a.keywords;
  o["exec"] = a.exec;
  o["icon"] = a.icon;
  o["file"] = utf8::lossy(a.file.native());
  o["source"] = a.source;
  return o;
}

}  // namespace

Result<OrderedJson> app_catalogue(SkillOpEnv& env, const OpArgs&) {
  auto apps = read_app_catalogue(env);
  if (!apps) return std::unexpected(apps.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& a : *apps) list.push_back(app_record(a));
  OrderedJson o = OrderedJson::object();
  o["status"] = "success";
  o["count"] = list.size();
  o["apps"] = std::move(list);
  return o;
}

}  // namespace orbitane::desktop::ops
