// In-process COM automation (Windows only).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// windows.h first: the COM headers build on it.
#include <fmt/format.h>
#include <objbase.h>
#include <oleauto.h>

#include "core/os.h"
#include "platform/native_com.h"

namespace orvik::platform {
namespace {

using os::Narrow;
using os::Widen;

// Prefers the description an automation server put into EXCEPINFO. Otherwise it uses the system
// text for the HRESULT, and prints the code as eight hex digits when the system has no text.
Error HresultError(HRESULT hr, const EXCEPINFO* info = nullptr) {
  if (info != nullptr && info->bstrDescription != nullptr) {
    return Error::New(
        Narrow(std::wstring_view(info->bstrDescription, SysStringLen(info->bstrDescription))));
  }
  std::string message = os::SystemErrorText(static_cast<DWORD>(hr));
  if (message.empty()) message = fmt::format("HRESULT 0x{:08X}", static_cast<unsigned>(hr));
  return Error::New(message);
}

// Calls `method` by name with one string argument; the result lands in `out`.
Status CallByName(IDispatch* disp, const wchar_t* method, const std::string& arg, VARIANT* out) {
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(method);
  // Resolves the method name to a dispatch id on each call; an unknown name fails here before any
  // argument is allocated.
  HRESULT hr = disp->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return HresultError(hr);
  std::wstring warg = Widen(arg);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // The argument travels as a BSTR of the widened UTF-8 text; VariantClear below frees it whether
  // or not Invoke succeeded.
  v.bstrVal = SysAllocStringLen(warg.data(), static_cast<UINT>(warg.size()));
  DISPPARAMS params{&v, nullptr, 1, 0};
  EXCEPINFO info{};
  hr = disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, out, &info,
                    nullptr);
  VariantClear(&v);
  Status status = OkStatus();
  // EXCEPINFO is read only for DISP_E_EXCEPTION, the failure in which the server fills it in.
  if (FAILED(hr)) status = HresultError(hr, hr == DISP_E_EXCEPTION ? &info : nullptr);
  // These strings are freed on every path, after HresultError has copied the description out.
  if (info.bstrSource) SysFreeString(info.bstrSource);
  if (info.bstrDescription) SysFreeString(info.bstrDescription);
  if (info.bstrHelpFile) SysFreeString(info.bstrHelpFile);
  return status;
}

bool VariantIsTrue(const VARIANT& v) {
  VARIANT b;
  VariantInit(&b);
  bool result = false;
  // Coerces any result type to VT_BOOL, so a nonzero number also counts as true; a failed
  // conversion reads as false.
  if (SUCCEEDED(VariantChangeType(&b, const_cast<VARIANT*>(&v), 0, VT_BOOL))) {
    result = b.boolVal != VARIANT_FALSE;
  }
  VariantClear(&b);
  return result;
}

}  // namespace

bool NativeComAvailable() { return true; }

Result<NativeGetCheckResult> NativeGetCheck(const std::string& class_name,
                                            const std::string& lookup_document,
                                            const std::string& status_document) {
  // Sets up a single-threaded apartment on this thread; ComScope pairs it with CoUninitialize on
  // every later return.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return Error::Wrap("CoInitializeEx failed", HresultError(hr));
  struct ComScope {
    ~ComScope() { CoUninitialize(); }
  } com_scope;

  CLSID clsid{};
  IUnknown* unknown = nullptr;
  hr = CLSIDFromProgID(Widen(class_name).c_str(), &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown,
                          reinterpret_cast<void**>(&unknown));
  }
  if (FAILED(hr)) {
    return Error::Wrap(fmt::format("CreateObject({}) failed", class_name), HresultError(hr));
  }
  IDispatch* disp = nullptr;
  hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp));
  if (FAILED(hr)) {
    unknown->Release();
    return Error::Wrap("QueryInterface(IDispatch) failed", HresultError(hr));
  }
  // Declared after com_scope, so both interfaces are released before CoUninitialize runs at scope
  // exit.
  struct Release {
    IUnknown* u;
    IDispatch* d;
    ~Release() {
      d->Release();
      u->Release();
    }
  } release{unknown, disp};

  NativeGetCheckResult result;
  VARIANT found;
  VariantInit(&found);
  Status st = CallByName(disp, L"GetCheck", lookup_document, &found);
  if (!st.ok()) return Error::Wrap("GetCheck COM call failed", st.error());
  result.found = VariantIsTrue(found);
  VariantClear(&found);
  // StatusBarXML is called only when GetCheck answered true; otherwise found is false and text
  // stays empty.
  if (!result.found) return result;

  VARIANT text;
  VariantInit(&text);
  st = CallByName(disp, L"StatusBarXML", status_document, &text);
  if (!st.ok()) return Error::Wrap("StatusBarXML COM call failed", st.error());
  // A result that is not a non-null BSTR leaves text empty while the call still succeeds.
  if (text.vt == VT_BSTR && text.bstrVal != nullptr) {
    result.text = Narrow(std::wstring_view(text.bstrVal, SysStringLen(text.bstrVal)));
  }
  VariantClear(&text);
  return result;
}

}  // namespace orvik::platform
