// Role-named literals: globals, fields, headers, commands, an origin and menu
// ids whose text is ours to choose. They are defined once here; the injected
// scripts are generated from these values, so C++ and JavaScript cannot drift.
#pragma once

#include <string_view>

namespace folian {

// The built-in application scheme and its origin (pages loaded from the asset
// table without the local server).
inline constexpr std::string_view kBuiltInAssetScheme = "folian";
inline constexpr std::string_view kBuiltInAssetOrigin = "folian://localhost";

// Menu ids of the default menu's Window and Help submenus.
inline constexpr std::string_view kWindowMenuId = "__folian_window_menu";
inline constexpr std::string_view kHelpMenuId = "__folian_help_menu";

// The command of the "app" namespace that answers the framework's version.
inline constexpr std::string_view kFrameworkVersionCommand = "runtime_version";

// ---- page globals ----
// The page detects the host by this own property of its window.
inline constexpr std::string_view kHostPresenceFlag = "__FOLIAN_HOST__";
// The object through which the page calls commands and receives replies.
inline constexpr std::string_view kPageBridge = "__FOLIAN_BRIDGE__";
// unregisterListener(event, eventId), defined by the event namespace script.
inline constexpr std::string_view kPageEventHelpers = "__FOLIAN_EVENT__";
// Operating-system constants, defined by the OS-facts service's script.
inline constexpr std::string_view kPageOsFacts = "__FOLIAN_OS__";
// The member of the page bridge that holds the frozen pattern record.
inline constexpr std::string_view kPatternMember = "__FOLIAN_PATTERN__";
// The listener registry and the event delivery function; the page library
// reads them by these texts.
inline constexpr std::string_view kListenerRegistry = "__internal_unstable_listeners_object_id__";
inline constexpr std::string_view kEventDeliveryFunction = "__internal_unstable_listeners_function_id__";
// Elements with this attribute start a window drag on a mouse press.
inline constexpr std::string_view kDragRegionAttribute = "data-folian-drag-region";

// ---- fields ----
// The invoke key's field in a fallback message.
inline constexpr std::string_view kInvokeKeyField = "__FOLIAN_INVOKE_KEY__";
// An object with a method of this name is serialized as that method's result.
inline constexpr std::string_view kSerializeHookKey = "__FOLIAN_TO_IPC__";

// ---- headers of the command protocol ----
inline constexpr std::string_view kSuccessCallbackHeader = "Folian-Callback";
inline constexpr std::string_view kErrorCallbackHeader = "Folian-Error";
inline constexpr std::string_view kInvokeKeyHeader = "Folian-Invoke-Key";
inline constexpr std::string_view kReplyStatusHeader = "Folian-Ipc-Status";
inline constexpr std::string_view kChannelIdHeader = "Folian-Channel-Id";

// ---- the command protocol and channels ----
inline constexpr std::string_view kCommandProtocolScheme = "ipc";
inline constexpr std::string_view kCommandProtocolOrigin = "ipc://localhost";
// The reserved namespace of the bridge's own commands and its fetch command.
inline constexpr std::string_view kChannelNamespace = "__folian_channel__";
inline constexpr std::string_view kChannelFetchCommand = "plugin:__folian_channel__|fetch";
// A channel argument travels as this prefix and the callback id in decimal.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The operating-system name that the transport and core scripts carry.
inline constexpr std::string_view kPageOsName = "linux";

}  // namespace folian
