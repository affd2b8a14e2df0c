#pragma once
// A scripted accessibility tree in memory: the desktop (node 0) with top-level windows and their
// elements, each with its description, value, text, selection and actions.
//
// Every call is recorded (SimRecorder::calls()) as "<op> <node>" and fails when a failure was set
// for its op: "root", "describe", "children", "parent", "find_all", "count_all", "element_at",
// "value", "text", "selected_texts", "selected_children", "actions", "do_action" (target: the node
// id in decimal). A performed action is recorded as "performed <node> <action name>". A removed
// node is gone: every call on a handle to it (or to one of its descendants) fails, as for a
// program that ended. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

struct SimElement {
  ElementInfo info;                         // what describe() gives (the fields asked for)
  std::optional<std::string> value;         // what value() gives
  std::optional<std::string> text;          // what text() gives
  std::vector<std::string> selected_texts;  // what selected_texts() gives
  std::vector<std::string> actions;         // what actions() gives
};

class SimAccessibility final : public Accessibility, public SimRecorder {
 public:
  using NodeId = std::uint64_t;
  static constexpr NodeId kDesktop = 0;

  // Adds a child at the end of `parent`'s children; returns its id (never 0).
  NodeId add(NodeId parent, SimElement element);
  // Removes the node and its subtree.
  void remove(NodeId id);
  // Which children of `parent` are selected.
  void set_selected(NodeId parent, std::vector<NodeId> selected);
  // The node a handle of this service stands for.
  static NodeId id_of(const Element& e);

  Result<Element> root() override;
  Result<ElementInfo> describe(const Element& e, unsigned fields) override;
  std::vector<Result<ElementInfo>> describe_all(const std::vector<Element>& elements, unsigned fields) override;
  Result<std::vector<Element>> children(const Element& e) override;
  Result<std::optional<Element>> parent(const Element& e) override;
  Result<std::vector<Element>> find_all(const Element& e, Scope scope, const Condition& condition,
                                        std::size_t limit) override;
  Result<std::size_t> count_all(const Element& e, Scope scope, const Condition& condition) override;
  Result<std::optional<Element>> element_at(std::int32_t x, std::int32_t y) override;
  Result<std::optional<std::string>> value(const Element& e) override;
  Result<std::optional<std::string>> text(const Element& e) override;
  Result<std::vector<std::string>> selected_texts(const Element& e) override;
  Result<std::vector<Element>> selected_children(const Element& e) override;
  Result<std::vector<std::string>> actions(const Element& e) override;
  Status do_action(const Element& e, std::size_t index) override;

 private:
  struct Node {
    NodeId parent = kDesktop;
    SimElement element;
    std::vector<NodeId> children;
    std::vector<NodeId> selected;
  };
  // The node behind a live handle, or the error of a gone one; with the call recorded.
  Result<const Node*> live(std::string_view op, const Element& e) const;
  void collect(NodeId from, Scope scope, const Condition& c, std::size_t limit, std::vector<NodeId>& out) const;
  static Element handle(NodeId id);

  mutable std::mutex mu_;
  std::map<NodeId, Node> nodes_{{kDesktop, Node{}}};
  NodeId next_ = 1;
};

std::shared_ptr<SimAccessibility> make_sim_accessibility();

}  // namespace orbitane::platform
