/*
 * Describes WebView2's binary interfaces as C++ abstract classes and supplies the small COM
 * toolkit for calling and implementing them. Each method list is expanded into pure virtual
 * functions, so the order of a list becomes the vtable layout that calls depend on. Control starts
 * at the loader's export, which reports an environment to a handler; the environment creates a
 * controller the same way, and the controller hands out the web view, where events and settings
 * are reached. Com holds references to such objects, and Object implements the callbacks and
 * options passed in. Outside Windows the header declares nothing.
 */
#pragma once
// Our own declarations of the WebView2 COM interfaces the Windows host uses, written from the
// interfaces' public reference: every interface id, and every method of each interface in its
// vtable slot order (an interface is only usable up to its last slot we call, so every earlier
// slot is declared too; parameters we never pass are plain pointers or fixed-width integers of the
// same size). The method lists are X-macros so that our test double implements the same slots.
#ifdef _WIN32
#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "quorvel/base/hex.hpp"

namespace quorvel::studio::shell::wv2 {

// An add_ method writes one of these, and the matching remove_ method takes it back to identify
// the registration. The value has no meaning of its own to the holder.
struct EventRegistrationToken {
  std::int64_t value;
};
// The remove_ methods take the token by value, so its size is part of the binary call and not just
// a detail of this struct.
static_assert(sizeof(EventRegistrationToken) == 8);

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr std::int32_t resource_context_all = 0;
// COREWEBVIEW2_PERMISSION_STATE_DENY
inline constexpr std::int32_t permission_state_deny = 2;

// The method lists and handler signatures refer to each other through pointers, in both
// directions: the environment names a handler whose Invoke names the controller. Incomplete types
// are enough for those pointers and break the cycle. An interface first mentioned after its
// definition, such as ICoreWebView2EnvironmentOptions, needs no line here.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2PermissionRequestedEventArgs;
struct ICoreWebView2CustomSchemeRegistration;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
struct ICoreWebView2ExecuteScriptCompletedHandler;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2WebResourceRequestedEventHandler;
struct ICoreWebView2WebMessageReceivedEventHandler;
struct ICoreWebView2PermissionRequestedEventHandler;

// An interface id from its text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
constexpr GUID guid_of(const char (&t)[37]) {
  // Reads a run of digits starting at an offset, most significant first. For "4d" it computes 4,
  // then 4 * 16 + 13 = 77, which is 0x4d. The longest run used is eight digits, which exactly
  // fills the 32 bits of v.
  auto hex = [&t](int at, int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      v = v * 16 + static_cast<std::uint32_t>(base::hex_value(t[at + i]));
    }
    return v;
  };
  // The parameter type accepts only a 37-element array, 36 characters and the terminator, so a
  // literal of another length fails to compile. The dashes are stepped over by the offsets and are
  // not checked.
  GUID g{};
  g.Data1 = hex(0, 8);
  g.Data2 = static_cast<unsigned short>(hex(9, 4));
  g.Data3 = static_cast<unsigned short>(hex(14, 4));
  // The last eight bytes are separate pairs, not one number, so they keep their text order. Dashes
  // sit at positions 18 and 23, which is why the run starts at 19 and jumps from 21 to 24.
  const int at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(hex(at[i], 2));
  return g;
}
// Checks the final pair, at offset 34, during compilation; a slip in the offset table that reached
// the last byte would stop the build here.
static_assert(guid_of("4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d").Data4[7] == 0x4d);

// Turns one list entry into a pure virtual method. The params argument brings its own parentheses,
// which keep the commas between parameters from splitting the macro argument.
#define QWV2_PURE(name, params) virtual HRESULT STDMETHODCALLTYPE name params = 0;
// Expanded where a list is used, not where it is written, so code that applies the lists from
// another namespace must have EventRegistrationToken in scope.
#define QWV2_TOKEN EventRegistrationToken

// IUnknown fills slots 0 to 2, so the first entry here is slot 3 and get_BrowserVersionString is
// slot 5. Controller creation is asynchronous and answers through the handler, while
// CreateWebResourceResponse returns its object directly through the last parameter.
#define QWV2_ENVIRONMENT_METHODS(M)                                                            \
  M(CreateCoreWebView2Controller,                                                              \
    (HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler * handler))        \
  M(CreateWebResourceResponse, (IStream * content, int status_code, LPCWSTR reason,            \
                                LPCWSTR headers, ICoreWebView2WebResourceResponse** response)) \
  M(get_BrowserVersionString, (LPWSTR * version))                                              \
  M(add_NewBrowserVersionAvailable, (void* handler, QWV2_TOKEN* token))                        \
  M(remove_NewBrowserVersionAvailable, (QWV2_TOKEN token))

// The options object is passed into the loader's entry point, so these methods are called on us
// and need real implementations. A getter gives its caller a string to free with CoTaskMemFree,
// which is what co_copy allocates for.
#define QWV2_OPTIONS_METHODS(M)                                 \
  M(get_AdditionalBrowserArguments, (LPWSTR * value))           \
  M(put_AdditionalBrowserArguments, (LPCWSTR value))            \
  M(get_Language, (LPWSTR * value))                             \
  M(put_Language, (LPCWSTR value))                              \
  M(get_TargetCompatibleBrowserVersion, (LPWSTR * value))       \
  M(put_TargetCompatibleBrowserVersion, (LPCWSTR value))        \
  M(get_AllowSingleSignOnUsingOSPrimaryAccount, (BOOL * allow)) \
  M(put_AllowSingleSignOnUsingOSPrimaryAccount, (BOOL allow))

// In the getter the callee supplies the array and writes its address through the triple pointer;
// in the setter the caller supplies it. Both carry the length separately in count.
#define QWV2_OPTIONS4_METHODS(M)                                               \
  M(GetCustomSchemeRegistrations,                                              \
    (UINT32 * count, ICoreWebView2CustomSchemeRegistration * **registrations)) \
  M(SetCustomSchemeRegistrations,                                              \
    (UINT32 count, ICoreWebView2CustomSchemeRegistration * *registrations))

// There is no setter for the scheme name, so an implementation must already hold the name when it
// is handed over. The other properties can still be changed through their put_ methods.
#define QWV2_SCHEME_METHODS(M)                              \
  M(get_SchemeName, (LPWSTR * name))                        \
  M(get_TreatAsSecure, (BOOL * value))                      \
  M(put_TreatAsSecure, (BOOL value))                        \
  M(GetAllowedOrigins, (UINT32 * count, LPWSTR * *origins)) \
  M(SetAllowedOrigins, (UINT32 count, LPCWSTR * origins))   \
  M(get_HasAuthorityComponent, (BOOL * value))              \
  M(put_HasAuthorityComponent, (BOOL value))

// get_CoreWebView2 comes after 22 entries and the three IUnknown slots, which makes it slot 25.
// Dropping a seemingly unused entry above it would make that call land on a different function,
// with no complaint from the compiler.
#define QWV2_CONTROLLER_METHODS(M)                                 \
  M(get_IsVisible, (BOOL * visible))                               \
  M(put_IsVisible, (BOOL visible))                                 \
  M(get_Bounds, (RECT * bounds))                                   \
  M(put_Bounds, (RECT bounds))                                     \
  M(get_ZoomFactor, (double* factor))                              \
  M(put_ZoomFactor, (double factor))                               \
  M(add_ZoomFactorChanged, (void* handler, QWV2_TOKEN* token))     \
  M(remove_ZoomFactorChanged, (QWV2_TOKEN token))                  \
  M(SetBoundsAndZoomFactor, (RECT bounds, double factor))          \
  M(MoveFocus, (std::int32_t reason))                              \
  M(add_MoveFocusRequested, (void* handler, QWV2_TOKEN* token))    \
  M(remove_MoveFocusRequested, (QWV2_TOKEN token))                 \
  M(add_GotFocus, (void* handler, QWV2_TOKEN* token))              \
  M(remove_GotFocus, (QWV2_TOKEN token))                           \
  M(add_LostFocus, (void* handler, QWV2_TOKEN* token))             \
  M(remove_LostFocus, (QWV2_TOKEN token))                          \
  M(add_AcceleratorKeyPressed, (void* handler, QWV2_TOKEN* token)) \
  M(remove_AcceleratorKeyPressed, (QWV2_TOKEN token))              \
  M(get_ParentWindow, (HWND * parent))                             \
  M(put_ParentWindow, (HWND parent))                               \
  M(NotifyParentWindowPositionChanged, ())                         \
  M(Close, ())                                                     \
  M(get_CoreWebView2, (ICoreWebView2 * *web_view))

// Handlers are typed where a handler interface is declared below; the other events take void* and
// only hold their slot. NavigationStarting and FrameNavigationStarting share one handler type, so
// the same object can be registered for both. WebResourceRequested is raised only for requests
// that match a filter added with AddWebResourceRequestedFilter, so registering the handler alone
// delivers nothing.
#define QWV2_WEBVIEW_METHODS(M)                                                                   \
  M(get_Settings, (ICoreWebView2Settings * *settings))                                            \
  M(get_Source, (LPWSTR * uri))                                                                   \
  M(Navigate, (LPCWSTR uri))                                                                      \
  M(NavigateToString, (LPCWSTR html))                                                             \
  M(add_NavigationStarting,                                                                       \
    (ICoreWebView2NavigationStartingEventHandler * handler, QWV2_TOKEN * token))                  \
  M(remove_NavigationStarting, (QWV2_TOKEN token))                                                \
  M(add_ContentLoading, (void* handler, QWV2_TOKEN* token))                                       \
  M(remove_ContentLoading, (QWV2_TOKEN token))                                                    \
  M(add_SourceChanged, (void* handler, QWV2_TOKEN* token))                                        \
  M(remove_SourceChanged, (QWV2_TOKEN token))                                                     \
  M(add_HistoryChanged, (void* handler, QWV2_TOKEN* token))                                       \
  M(remove_HistoryChanged, (QWV2_TOKEN token))                                                    \
  M(add_NavigationCompleted, (void* handler, QWV2_TOKEN* token))                                  \
  M(remove_NavigationCompleted, (QWV2_TOKEN token))                                               \
  M(add_FrameNavigationStarting,                                                                  \
    (ICoreWebView2NavigationStartingEventHandler * handler, QWV2_TOKEN * token))                  \
  M(remove_FrameNavigationStarting, (QWV2_TOKEN token))                                           \
  M(add_FrameNavigationCompleted, (void* handler, QWV2_TOKEN* token))                             \
  M(remove_FrameNavigationCompleted, (QWV2_TOKEN token))                                          \
  M(add_ScriptDialogOpening, (void* handler, QWV2_TOKEN* token))                                  \
  M(remove_ScriptDialogOpening, (QWV2_TOKEN token))                                               \
  M(add_PermissionRequested,                                                                      \
    (ICoreWebView2PermissionRequestedEventHandler * handler, QWV2_TOKEN * token))                 \
  M(remove_PermissionRequested, (QWV2_TOKEN token))                                               \
  M(add_ProcessFailed, (void* handler, QWV2_TOKEN* token))                                        \
  M(remove_ProcessFailed, (QWV2_TOKEN token))                                                     \
  M(AddScriptToExecuteOnDocumentCreated,                                                          \
    (LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler * handler)) \
  M(RemoveScriptToExecuteOnDocumentCreated, (LPCWSTR id))                                         \
  M(ExecuteScript, (LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler * handler))        \
  M(CapturePreview, (std::int32_t format, IStream * stream, void* handler))                       \
  M(Reload, ())                                                                                   \
  M(PostWebMessageAsJson, (LPCWSTR json))                                                         \
  M(PostWebMessageAsString, (LPCWSTR text))                                                       \
  M(add_WebMessageReceived,                                                                       \
    (ICoreWebView2WebMessageReceivedEventHandler * handler, QWV2_TOKEN * token))                  \
  M(remove_WebMessageReceived, (QWV2_TOKEN token))                                                \
  M(CallDevToolsProtocolMethod, (LPCWSTR method, LPCWSTR params, void* handler))                  \
  M(get_BrowserProcessId, (UINT32 * id))                                                          \
  M(get_CanGoBack, (BOOL * can))                                                                  \
  M(get_CanGoForward, (BOOL * can))                                                               \
  M(GoBack, ())                                                                                   \
  M(GoForward, ())                                                                                \
  M(GetDevToolsProtocolEventReceiver, (LPCWSTR event, void** receiver))                           \
  M(Stop, ())                                                                                     \
  M(add_NewWindowRequested,                                                                       \
    (ICoreWebView2NewWindowRequestedEventHandler * handler, QWV2_TOKEN * token))                  \
  M(remove_NewWindowRequested, (QWV2_TOKEN token))                                                \
  M(add_DocumentTitleChanged, (void* handler, QWV2_TOKEN* token))                                 \
  M(remove_DocumentTitleChanged, (QWV2_TOKEN token))                                              \
  M(get_DocumentTitle, (LPWSTR * title))                                                          \
  M(AddHostObjectToScript, (LPCWSTR name, VARIANT * object))                                      \
  M(RemoveHostObjectFromScript, (LPCWSTR name))                                                   \
  M(OpenDevToolsWindow, ())                                                                       \
  M(add_ContainsFullScreenElementChanged, (void* handler, QWV2_TOKEN* token))                     \
  M(remove_ContainsFullScreenElementChanged, (QWV2_TOKEN token))                                  \
  M(get_ContainsFullScreenElement, (BOOL * contains))                                             \
  M(add_WebResourceRequested,                                                                     \
    (ICoreWebView2WebResourceRequestedEventHandler * handler, QWV2_TOKEN * token))                \
  M(remove_WebResourceRequested, (QWV2_TOKEN token))                                              \
  M(AddWebResourceRequestedFilter, (LPCWSTR uri, std::int32_t context))                           \
  M(RemoveWebResourceRequestedFilter, (LPCWSTR uri, std::int32_t context))                        \
  M(add_WindowCloseRequested, (void* handler, QWV2_TOKEN* token))                                 \
  M(remove_WindowCloseRequested, (QWV2_TOKEN token))

// BOOL is a four-byte integer, so a getter must be given the address of a BOOL; the address of a
// C++ bool would let it write past the variable. The nine get/put pairs fill slots 3 to 20.
#define QWV2_SETTINGS_METHODS(M)                        \
  M(get_IsScriptEnabled, (BOOL * value))                \
  M(put_IsScriptEnabled, (BOOL value))                  \
  M(get_IsWebMessageEnabled, (BOOL * value))            \
  M(put_IsWebMessageEnabled, (BOOL value))              \
  M(get_AreDefaultScriptDialogsEnabled, (BOOL * value)) \
  M(put_AreDefaultScriptDialogsEnabled, (BOOL value))   \
  M(get_IsStatusBarEnabled, (BOOL * value))             \
  M(put_IsStatusBarEnabled, (BOOL value))               \
  M(get_AreDevToolsEnabled, (BOOL * value))             \
  M(put_AreDevToolsEnabled, (BOOL value))               \
  M(get_AreDefaultContextMenusEnabled, (BOOL * value))  \
  M(put_AreDefaultContextMenusEnabled, (BOOL value))    \
  M(get_AreHostObjectsAllowed, (BOOL * value))          \
  M(put_AreHostObjectsAllowed, (BOOL value))            \
  M(get_IsZoomControlEnabled, (BOOL * value))           \
  M(put_IsZoomControlEnabled, (BOOL value))             \
  M(get_IsBuiltInErrorPageEnabled, (BOOL * value))      \
  M(put_IsBuiltInErrorPageEnabled, (BOOL value))
// Holds only what this interface adds, because the earlier slots are inherited. With the base
// ending at slot 20, get_UserAgent is slot 21.
#define QWV2_SETTINGS2_METHODS(M) \
  M(get_UserAgent, (LPWSTR * value)) M(put_UserAgent, (LPCWSTR value))
// Continues at slot 23, after the two methods added by ICoreWebView2Settings2.
#define QWV2_SETTINGS3_METHODS(M)                         \
  M(get_AreBrowserAcceleratorKeysEnabled, (BOOL * value)) \
  M(put_AreBrowserAcceleratorKeysEnabled, (BOOL value))
// Starts at slot 25, so the autofill pair occupies 27 and 28. An entry added to or removed from an
// earlier settings list would move these too.
#define QWV2_SETTINGS4_METHODS(M)                  \
  M(get_IsPasswordAutosaveEnabled, (BOOL * value)) \
  M(put_IsPasswordAutosaveEnabled, (BOOL value))   \
  M(get_IsGeneralAutofillEnabled, (BOOL * value))  \
  M(put_IsGeneralAutofillEnabled, (BOOL value))

// There is no GetDeferral here, so a decision to stop the navigation has to be made with
// put_Cancel before Invoke returns.
#define QWV2_NAV_ARGS_METHODS(M)          \
  M(get_Uri, (LPWSTR * uri))              \
  M(get_IsUserInitiated, (BOOL * value))  \
  M(get_IsRedirected, (BOOL * value))     \
  M(get_RequestHeaders, (void** headers)) \
  M(get_Cancel, (BOOL * cancel))          \
  M(put_Cancel, (BOOL cancel))            \
  M(get_NavigationId, (UINT64 * id))

// Both properties list the setter before the getter, unlike the navigation arguments above. The
// order is the interface's own, and tidying it to get-then-put would swap the slots.
#define QWV2_NEW_WINDOW_ARGS_METHODS(M)       \
  M(get_Uri, (LPWSTR * uri))                  \
  M(put_NewWindow, (ICoreWebView2 * window))  \
  M(get_NewWindow, (ICoreWebView2 * *window)) \
  M(put_Handled, (BOOL handled))              \
  M(get_Handled, (BOOL * handled))            \
  M(get_IsUserInitiated, (BOOL * value))      \
  M(GetDeferral, (void** deferral))           \
  M(get_WindowFeatures, (void** features))

// A handler answers a request by building a response with the environment's
// CreateWebResourceResponse and passing it to put_Response. If no response is set, the request
// goes on as usual. The resource context uses the same numbering as the filter's context argument.
#define QWV2_RESOURCE_ARGS_METHODS(M)                             \
  M(get_Request, (ICoreWebView2WebResourceRequest * *request))    \
  M(get_Response, (ICoreWebView2WebResourceResponse * *response)) \
  M(put_Response, (ICoreWebView2WebResourceResponse * response))  \
  M(GetDeferral, (void** deferral))                               \
  M(get_ResourceContext, (std::int32_t * context))

// Strings come back through LPWSTR pointers and belong to the caller, who frees them with
// CoTaskMemFree. The body is a stream, not a buffer, and has to be read through IStream.
#define QWV2_REQUEST_METHODS(M)        \
  M(get_Uri, (LPWSTR * uri))           \
  M(put_Uri, (LPCWSTR uri))            \
  M(get_Method, (LPWSTR * method))     \
  M(put_Method, (LPCWSTR method))      \
  M(get_Content, (IStream * *content)) \
  M(put_Content, (IStream * content))  \
  M(get_Headers, (void** headers))

// The content, status and reason are the same values CreateWebResourceResponse takes at creation;
// these methods read or replace them afterwards.
#define QWV2_RESPONSE_METHODS(M)         \
  M(get_Content, (IStream * *content))   \
  M(put_Content, (IStream * content))    \
  M(get_Headers, (void** headers))       \
  M(get_StatusCode, (int* status))       \
  M(put_StatusCode, (int status))        \
  M(get_ReasonPhrase, (LPWSTR * reason)) \
  M(put_ReasonPhrase, (LPCWSTR reason))

// The JSON getter works for any message, while TryGetWebMessageAsString fails unless the page
// posted a string. For a posted string hi, the first gives "hi" with its quotes and the second
// gives hi without them.
#define QWV2_MESSAGE_ARGS_METHODS(M)       \
  M(get_Source, (LPWSTR * source))         \
  M(get_WebMessageAsJson, (LPWSTR * json)) \
  M(TryGetWebMessageAsString, (LPWSTR * text))

// The handler answers by writing a state, for which permission_state_deny is declared above. Kind
// and state are enums in the interface and are passed here as 32-bit integers.
#define QWV2_PERMISSION_ARGS_METHODS(M)        \
  M(get_Uri, (LPWSTR * uri))                   \
  M(get_PermissionKind, (std::int32_t * kind)) \
  M(get_IsUserInitiated, (BOOL * value))       \
  M(get_State, (std::int32_t * state))         \
  M(put_State, (std::int32_t state))           \
  M(GetDeferral, (void** deferral))

// Passes QWV2_PURE to the list, so every entry becomes a virtual method of the struct. The static
// iid takes no space in an object, and the size check catches an added data member or a second
// polymorphic base. It cannot detect a reordered, missing or extra method, since those change the
// table and not the pointer.
#define QWV2_INTERFACE(name, base, iid_text, methods) \
  struct name : base {                                \
    static constexpr GUID iid = guid_of(iid_text);    \
    methods(QWV2_PURE)                                \
  };                                                  \
  static_assert(sizeof(name) == sizeof(void*), #name " is one vtable pointer")

QWV2_INTERFACE(ICoreWebView2Environment, IUnknown, "b96d755e-0319-4e92-a296-23436f46a1fc",
               QWV2_ENVIRONMENT_METHODS);
QWV2_INTERFACE(ICoreWebView2EnvironmentOptions, IUnknown, "2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5",
               QWV2_OPTIONS_METHODS);
// Derives from IUnknown and not from the first options interface, so the two have separate
// vtables. An object offering both lists both as bases and is asked for this one through
// QueryInterface.
QWV2_INTERFACE(ICoreWebView2EnvironmentOptions4, IUnknown, "ac52d13f-0d38-475a-9dca-876580d6793e",
               QWV2_OPTIONS4_METHODS);
QWV2_INTERFACE(ICoreWebView2CustomSchemeRegistration, IUnknown,
               "d60ac92c-37a6-4b26-a39e-95cfe59047bb", QWV2_SCHEME_METHODS);
QWV2_INTERFACE(ICoreWebView2Controller, IUnknown, "4d00c0d1-9434-4eb6-8078-8697a560334f",
               QWV2_CONTROLLER_METHODS);
// The complete type follows the controller that returns it, which works because get_CoreWebView2
// needs only a pointer to the forward declaration.
QWV2_INTERFACE(ICoreWebView2, IUnknown, "76eceacb-0462-4d94-ac83-423a6793775e",
               QWV2_WEBVIEW_METHODS);
QWV2_INTERFACE(ICoreWebView2Settings, IUnknown, "e562e4f0-d7fa-43ac-8d71-c05150499f00",
               QWV2_SETTINGS_METHODS);
// The settings versions derive from one another, so a pointer to the newest also reaches the older
// methods through one vtable. A newer version must still be obtained by QueryInterface, because a
// runtime may not support it; a cast would call slots that do not exist.
QWV2_INTERFACE(ICoreWebView2Settings2, ICoreWebView2Settings,
               "ee9a0f68-f46c-4e32-ac23-ef8cac224d2a", QWV2_SETTINGS2_METHODS);
QWV2_INTERFACE(ICoreWebView2Settings3, ICoreWebView2Settings2,
               "fdb5ab74-af33-4854-84f0-0a631deb5eba", QWV2_SETTINGS3_METHODS);
QWV2_INTERFACE(ICoreWebView2Settings4, ICoreWebView2Settings3,
               "cb56846c-4168-4d53-b04f-03b6d6796ff2", QWV2_SETTINGS4_METHODS);
QWV2_INTERFACE(ICoreWebView2NavigationStartingEventArgs, IUnknown,
               "5b495469-e119-438a-9b18-7604f25f2e49", QWV2_NAV_ARGS_METHODS);
QWV2_INTERFACE(ICoreWebView2NewWindowRequestedEventArgs, IUnknown,
               "34acb11c-fc37-4418-9132-f9c21d1eafb9", QWV2_NEW_WINDOW_ARGS_METHODS);
QWV2_INTERFACE(ICoreWebView2WebResourceRequestedEventArgs, IUnknown,
               "453e667f-12c7-49d4-be6d-ddbe7956f57a", QWV2_RESOURCE_ARGS_METHODS);
QWV2_INTERFACE(ICoreWebView2WebResourceRequest, IUnknown, "97055cd4-512c-4264-8b5f-e3f446cea6a5",
               QWV2_REQUEST_METHODS);
QWV2_INTERFACE(ICoreWebView2WebResourceResponse, IUnknown, "aafcc94f-fa27-48fd-97df-830ef75aaec9",
               QWV2_RESPONSE_METHODS);
QWV2_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs, IUnknown,
               "0f99a40c-e962-4207-9e92-e3d542eff849", QWV2_MESSAGE_ARGS_METHODS);
QWV2_INTERFACE(ICoreWebView2PermissionRequestedEventArgs, IUnknown,
               "973ae2ef-ff18-4894-8fb2-3c758f046810", QWV2_PERMISSION_ARGS_METHODS);

// Completion and event handlers: one Invoke each, implemented by the host.
#define QWV2_HANDLER(name, iid_text, params)             \
  struct name : IUnknown {                               \
    static constexpr GUID iid = guid_of(iid_text);       \
    virtual HRESULT STDMETHODCALLTYPE Invoke params = 0; \
  };                                                     \
  static_assert(sizeof(name) == sizeof(void*), #name " is one vtable pointer")

// Invoke is slot 3, right after the IUnknown methods. The outcome arrives in result, and the
// environment pointer is usable only when that reports success. The pointer is borrowed for the
// call, so keeping it takes an AddRef.
QWV2_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
             "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d",
             (HRESULT result, ICoreWebView2Environment* environment));
// The same pattern one step later: check result before using the controller, and add a reference
// to keep it beyond the call.
QWV2_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
             "6c4819f3-c9b7-4260-8127-c9f5bde7f68c",
             (HRESULT result, ICoreWebView2Controller* controller));
// The id is what RemoveScriptToExecuteOnDocumentCreated expects if the script is to be withdrawn
// later.
QWV2_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
             "b99369f3-9b11-47b5-bc6f-8e7895fcea17", (HRESULT result, LPCWSTR id));
// The script's value arrives encoded as JSON, so a string result still has its quotes and escapes.
QWV2_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler, "49511172-cc67-4bca-9923-137112f4c4cc",
             (HRESULT result, LPCWSTR json));
// Used by both the top-level and the frame event, and Invoke has no parameter saying which one
// fired. A host that treats them differently needs separate handler objects.
QWV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, "9adbe429-f36d-432b-9ddc-f8881fbd76e3",
             (ICoreWebView2 * sender, ICoreWebView2NavigationStartingEventArgs* args));
QWV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, "d4c185fe-c81c-4989-97af-2d3fa7ab5651",
             (ICoreWebView2 * sender, ICoreWebView2NewWindowRequestedEventArgs* args));
QWV2_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, "ab00b74c-15f1-4646-80e8-e76341d25d71",
             (ICoreWebView2 * sender, ICoreWebView2WebResourceRequestedEventArgs* args));
QWV2_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, "57213f19-00e6-49fa-8e07-898ea01ecbd2",
             (ICoreWebView2 * sender, ICoreWebView2WebMessageReceivedEventArgs* args));
QWV2_HANDLER(ICoreWebView2PermissionRequestedEventHandler, "15e1c6a3-c72a-4df3-91d7-d097fbec6bfd",
             (ICoreWebView2 * sender, ICoreWebView2PermissionRequestedEventArgs* args));

// The loader's one entry point, found by name.
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Narrow because GetProcAddress takes export names as char strings. The address it returns has no
// type, so CreateEnvironmentWithOptions must match the export's parameters and calling convention
// exactly; nothing checks the cast.
inline constexpr char create_environment_export[] = "CreateCoreWebView2EnvironmentWithOptions";
inline constexpr wchar_t loader_file_name[] = L"WebView2Loader.dll";

// Helpers for our COM objects and references (the host and its test double).
inline LPWSTR co_copy(std::wstring_view s) {
  // One extra character leaves room for the terminator, which a string_view need not have: "abc"
  // takes 4 * 2 = 8 bytes. Empty input therefore still yields a valid empty string, not null. The
  // COM task allocator is used so that the receiver can release the result with CoTaskMemFree.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  // Null means out of memory, which callers need to turn into a failure code.
  if (out == nullptr) return nullptr;
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  return out;
}

// Owns one COM reference.
template <class I>
class Com {
 public:
  Com() = default;
  // Does not call AddRef, so it suits a new object or a pointer already counted for us. Wrapping a
  // borrowed pointer, such as an Invoke argument, without an AddRef first would release a
  // reference that belongs to someone else.
  explicit Com(I* p) : p_(p) {}  // takes the reference
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  // The parameter is taken by value, so the copy already holds its own reference before the swap,
  // and the old one is released when o is destroyed. Assigning an object to itself takes the count
  // from 1 to 2 and back to 1, never through 0.
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  // The pointer is borrowed: the count is unchanged, and it is valid only while some reference is
  // held.
  I* get() const { return p_; }
  // There is no null check, so test the object with the bool conversion first if it may be empty.
  I* operator->() const { return p_; }
  // For out-parameters that store an already counted reference. The current reference is released
  // first, since the callee overwrites the raw pointer and the old object would otherwise leak.
  // Calling this therefore empties the object even if the call that follows fails.
  I** put() {
    *this = Com();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  template <class J>
  Com<J> as() const {
    Com<J> out;
    // A successful query returns a counted reference, which out then owns. The HRESULT is dropped
    // because a failed query leaves null behind, so callers test the returned object. J must have
    // a static iid, as the interface and handler macros provide.
    if (p_) p_->QueryInterface(J::iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  I* p_ = nullptr;
};

// The base of every COM object of ours: reference counting and QueryInterface over the listed
// interfaces.
template <class Self, class... Is>
class Object : public Is... {
 public:
  // Declared here and not in the interfaces, where a virtual destructor would take vtable slots
  // and shift the methods that callers outside expect.
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Without a place to store the result there is nothing to clear or return. Past this check the
    // output starts as null, so a failed query never leaves a stale pointer.
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // With several interfaces there are several IUnknown bases, so a direct cast would be
    // ambiguous. Going through the first listed interface gives the same address each time, which
    // COM relies on to compare object identity. Other ids are tried in list order, and static_cast
    // moves the pointer to the base that owns the matching vtable.
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(static_cast<first_t*>(this));
    } else {
      ((IsEqualIID(riid, Is::iid) && *out == nullptr ? (*out = static_cast<Is*>(this)) : nullptr),
       ...);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    // The caller receives a reference of its own and must release it.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The new count is kept in a local because the object, refs_ included, may be gone by the
  // return. The atomic decrement lets exactly one caller see zero. Self must be the class that
  // derives from this template, and objects must come from new, since the last release deletes
  // them.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 private:
  using first_t = std::tuple_element_t<0, std::tuple<Is...>>;
  // Starts at 1 for the creator, which matches the Com constructor that takes a reference without
  // adding one. Wrapping a new object in Com and letting it go brings the count to 0 and deletes
  // it.
  std::atomic<ULONG> refs_{1};
};

}  // namespace quorvel::studio::shell::wv2
#endif
