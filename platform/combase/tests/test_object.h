// A small class with a dual interface and an event source, served by the test server
// program, by the in-process test library and by the tests themselves.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/comchannel.h"

// {35CF351F-F1D3-45A8-8FCA-631FC0FD3271}
inline constexpr CLSID CLSID_TestObject{
    0x35CF351F, 0xF1D3, 0x45A8, {0x8F, 0xCA, 0x63, 0x1F, 0xC0, 0xFD, 0x32, 0x71}};
// {DD5B96AE-3673-4358-9038-169AC80E365D}
inline constexpr CLSID CLSID_TestInproc{
    0xDD5B96AE, 0x3673, 0x4358, {0x90, 0x38, 0x16, 0x9A, 0xC8, 0x0E, 0x36, 0x5D}};
// {2997F30F-A6A3-46BE-86B6-CBDF1D19CD5A}
inline constexpr IID IID_ITestObject{
    0x2997F30F, 0xA6A3, 0x46BE, {0x86, 0xB6, 0xCB, 0xDF, 0x1D, 0x19, 0xCD, 0x5A}};
// {0F9CD514-D1F1-46CC-AD7E-B5B2BF2D4A6C}
inline constexpr IID DIID_ITestEvents{
    0x0F9CD514, 0xD1F1, 0x46CC, {0xAD, 0x7E, 0xB5, 0xB2, 0xBF, 0x2D, 0x4A, 0x6C}};

// A test server started with "-SingleUntilTold" ends, once it has withdrawn its class,
// when this event is set.
inline constexpr char16_t kServerMayEndName[] = u"VxTestServerMayEnd";

// Dual interface; DISPIDs in declaration order from 1.
struct ITestObject : IDispatch {
    // result = "echo:" + text
    virtual HRESULT Echo(BSTR text, BSTR* result) = 0;
    // total = sum of a SAFEARRAY(long)
    virtual HRESULT Sum(SAFEARRAY* values, LONG* total) = 0;
    // [in, out] SAFEARRAY(long) by value: element i becomes i * i
    virtual HRESULT Fill(SAFEARRAY* values) = 0;
    // [in, out] VARIANT*: a number is doubled, text upper-cased, an array reversed
    virtual HRESULT Swap(VARIANT* value) = 0;
    // Fires OnText(n, &text) to every sink; after = the text the sinks left, result =
    // the firing's HRESULT.
    virtual HRESULT Fire(LONG n, BSTR text, BSTR* after, LONG* result) = 0;
    // The calling process as the server knows it.
    virtual HRESULT Caller(LONG* pid, LONG* uid) = 0;
    virtual HRESULT ServerPid(LONG* pid) = 0;
    // Adds this object's sinks to a list kept by the server process.
    virtual HRESULT Share() = 0;
    // Fires OnText to the shared sinks; result = the firing's HRESULT.
    virtual HRESULT FireShared(LONG* result) = 0;
    // Waits (bounded) until at most count objects live in the server; live = their
    // number then.
    virtual HRESULT WaitLive(LONG count, LONG timeout_ms, LONG* live) = 0;
    // Waits (bounded) until Open(gate) is called.
    virtual HRESULT Block(LONG gate, LONG timeout_ms, LONG* opened) = 0;
    virtual HRESULT Open(LONG gate) = 0;
    // plat::com::set_call_timeout in the server process.
    virtual HRESULT SetCallTimeout(LONG ms) = 0;
    // Returns code.
    virtual HRESULT Fail(LONG code) = 0;
    // [out, retval]
    virtual HRESULT Twice(SHORT value, SHORT* result) = 0;
    // The strings (BSTRs) alive in the server process.
    virtual HRESULT Strings(LONG* live) = 0;
};

VX_COM_INTERFACE(ITestObject, IDispatch, IID_ITestObject);

// Registers the descriptions of ITestObject and ITestEvents and the typed proxy.
void register_test_interfaces();
// The class's type information (ITestObject default, ITestEvents default source).
plat::com::ComPtr<plat::com::TypeInfo> test_class_info();

// The server's object.
class TestObject final : public plat::com::Object<TestObject, plat::com::DispatchImpl<ITestObject>,
                                                  plat::com::ConnectionPointContainerImpl,
                                                  plat::com::ProvideClassInfo2Impl> {
public:
    TestObject();
    ~TestObject() override;

    HRESULT Echo(BSTR text, BSTR* result) override;
    HRESULT Sum(SAFEARRAY* values, LONG* total) override;
    HRESULT Fill(SAFEARRAY* values) override;
    HRESULT Swap(VARIANT* value) override;
    HRESULT Fire(LONG n, BSTR text, BSTR* after, LONG* result) override;
    HRESULT Caller(LONG* pid, LONG* uid) override;
    HRESULT ServerPid(LONG* pid) override;
    HRESULT Share() override;
    HRESULT FireShared(LONG* result) override;
    HRESULT WaitLive(LONG count, LONG timeout_ms, LONG* live) override;
    HRESULT Block(LONG gate, LONG timeout_ms, LONG* opened) override;
    HRESULT Open(LONG gate) override;
    HRESULT SetCallTimeout(LONG ms) override;
    HRESULT Fail(LONG code) override;
    HRESULT Twice(SHORT value, SHORT* result) override;
    HRESULT Strings(LONG* live) override;

    // Objects alive in this process.
    static long live();

private:
    plat::com::ServerProcessRef server_ref_;
    plat::com::ConnectionPoint events_{this, DIID_ITestEvents};
};

// A sink for ITestEvents: OnText appends "+<tag>" to the text and counts the call.
// With a gate it waits until released (or destroyed).
// Told when a watched sink is destroyed.
struct SinkGone {
    std::mutex mutex;
    std::condition_variable cv;
    bool gone = false;
    bool wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, [&] { return gone; });
    }
};

class TestSink final : public plat::com::Object<TestSink, IDispatch> {
public:
    explicit TestSink(const char16_t* tag = u"sink") : tag_(tag) {}
    ~TestSink() override {
        if (gone_ == nullptr) return;
        std::lock_guard lock(gone_->mutex);
        gone_->gone = true;
        gone_->cv.notify_all();
    }
    // gone is told when this sink is destroyed; it must outlive the sink.
    void watch(SinkGone* gone) { gone_ = gone; }

    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Object::QueryInterface(riid == DIID_ITestEvents ? IID_IDispatch : riid, ppv);
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release_hold() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    LONG last_n() {
        std::lock_guard lock(mutex_);
        return last_n_;
    }
    // Waits (bounded) for a call while held.
    bool wait_entered(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return entered_; });
    }
    // Waits (bounded) until n calls have come in.
    bool wait_calls(int n, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return calls_ >= n; });
    }

private:
    std::u16string tag_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool entered_ = false;
    int calls_ = 0;
    LONG last_n_ = 0;
    SinkGone* gone_ = nullptr;
};
