// Change notification. Changes made by this process are checked before the changing
// call returns, so "not signalled" is asserted with a zero wait right after it; changes
// of another process arrive through the watcher thread and are waited for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "reg_test_util.h"

using namespace regtest;

namespace {

// The fixture and the child roles reach this key by its path, since a handle means nothing in
// another process; ChangesSubkeyOnly spells the path out again with SSI appended, so the two must
// change together.
const char16_t* kProduct = u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor";
constexpr DWORD kGenerous = 20000;

// The event is manual-reset, so asking does not consume the signal; a test has to call ResetEvent
// before it can expect silence again.
bool signalled(HANDLE e, DWORD ms = 0) {
    return WaitForSingleObject(e, ms) == WAIT_OBJECT_0;
}

// Two handles to one key: product_ makes the changes, while watched_ has notify access alone and
// carries the watch, so a test can close or replace the watched handle and go on changing the key.
class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        product_ = fresh(HKEY_LOCAL_MACHINE, kProduct);
        // SSI exists before any watch is armed, so a later create of it only opens it and does not
        // count as a new subkey.
        RegCloseKey(create(product_, u"SSI"));
        ASSERT_EQ(set_dword(product_, u"EngDbgStr", 0), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_NOTIFY, &watched_),
                  ERROR_SUCCESS);
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event_, nullptr);
    }
    void TearDown() override {
        // Closing a key with a pending watch signals its event, and a test may end with a watch
        // armed, so the event is closed last.
        RegCloseKey(watched_);
        RegCloseKey(product_);
        CloseHandle(event_);
    }
    LONG arm(BOOL subtree, DWORD filter) {
        return RegNotifyChangeKeyValue(watched_, subtree, filter, event_, TRUE);
    }

    HKEY product_ = nullptr;
    HKEY watched_ = nullptr;
    HANDLE event_ = nullptr;
};

TEST_F(Watch, FiresForWhatItWatchesAndNothingElse) {
    struct Case {
        const char* what;
        BOOL subtree;
        DWORD filter;
        std::function<void(HKEY)> change;
        bool fires;
    };
    // The rows share one key and run in order: MERAK, for example, is made by one row and deleted
    // by the next, so they cannot be reordered freely.
    const Case cases[] = {
        {"value set directly under the key", FALSE, REG_NOTIFY_CHANGE_LAST_SET,
         [](HKEY k) { set_dword(k, u"EngDbgStr", 1); }, true},
        {"value set to the same data", FALSE, REG_NOTIFY_CHANGE_LAST_SET,
         [](HKEY k) { set_dword(k, u"EngDbgStr", 1); }, true},
        {"value deleted", FALSE, REG_NOTIFY_CHANGE_LAST_SET,
         [](HKEY k) { RegDeleteValueW(k, u"EngDbgStr"); }, true},
        {"value set in a subkey", FALSE, REG_NOTIFY_CHANGE_LAST_SET,
         [](HKEY k) {
             HKEY s = create(k, u"SSI");
             set_dword(s, u"WriteTimeout", 100);
             RegCloseKey(s);
         },
         false},
        {"value set in a subkey, subtree watched", TRUE, REG_NOTIFY_CHANGE_LAST_SET,
         [](HKEY k) {
             HKEY s = create(k, u"SSI");
             set_dword(s, u"WriteTimeout", 200);
             RegCloseKey(s);
         },
         true},
        {"subkey created, values watched", FALSE, REG_NOTIFY_CHANGE_LAST_SET,
         [](HKEY k) { RegCloseKey(create(k, u"MERAK")); }, false},
        {"subkey deleted, names watched", FALSE, REG_NOTIFY_CHANGE_NAME,
         [](HKEY k) { RegDeleteKeyW(k, u"MERAK"); }, true},
        {"value set, names watched", FALSE, REG_NOTIFY_CHANGE_NAME,
         [](HKEY k) { set_dword(k, u"USEvents", 1); }, false},
        {"grandchild created, names of the subtree watched", TRUE, REG_NOTIFY_CHANGE_NAME,
         [](HKEY k) { RegCloseKey(create(k, u"SSI\\Deep")); }, true},
        {"sibling key changed", TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
         [](HKEY) {
             // Outside the product key, so even a subtree watch with both filters has to stay
             // silent, whether this call makes the key or finds it.
             HKEY other = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other");
             set_dword(other, u"X", 1);
             RegCloseKey(other);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetEvent(event_);
        ASSERT_EQ(arm(c.subtree, c.filter), ERROR_SUCCESS);
        c.change(product_);
        EXPECT_EQ(signalled(event_), c.fires);
        if (!c.fires) {
            // Disarm the pending watch with a change it does see.
            ASSERT_EQ(set_dword(product_, u"Disarm", 1), ERROR_SUCCESS);
            // The value set above ends a watch on values; a subkey made and removed ends one on
            // names. A watch left pending could fire on the next row's change and spoil its
            // result.
            RegCloseKey(create(product_, u"Disarm"));
            RegDeleteKeyW(product_, u"Disarm");
            EXPECT_TRUE(signalled(event_));
        }
    }
}

TEST_F(Watch, FiresOnceUntilArmedAgain) {
    ASSERT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(product_, u"USEvents", 1), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(event_));
    ResetEvent(event_);
    // No watch is pending now, and arming again below does not report this change afterwards: a
    // watch counts from the moment it is armed.
    ASSERT_EQ(set_dword(product_, u"USEvents", 2), ERROR_SUCCESS);
    EXPECT_FALSE(signalled(event_));
    ASSERT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    EXPECT_FALSE(signalled(event_));
    ASSERT_EQ(set_dword(product_, u"USEvents", 3), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(event_));
}

TEST_F(Watch, FiresWhenTheKeyIsDeletedOrItsHandleClosed) {
    ASSERT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    RegCloseKey(watched_);
    watched_ = nullptr;
    EXPECT_TRUE(signalled(event_));

    ResetEvent(event_);
    ASSERT_EQ(RegOpenKeyExW(product_, u"SSI", 0, KEY_NOTIFY, &watched_), ERROR_SUCCESS);
    ASSERT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    // The watch is on SSI itself and filters for values only, yet the key's deletion fires it;
    // arming through the still open handle then reports the key as deleted.
    ASSERT_EQ(RegDeleteTreeW(product_, u"SSI"), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(event_));
    EXPECT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_KEY_DELETED);
}

TEST_F(Watch, NeedsNotifyAccessAndAValidFilter) {
    HKEY reader = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_QUERY_VALUE, &reader),
              ERROR_SUCCESS);
    EXPECT_EQ(RegNotifyChangeKeyValue(reader, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(arm(FALSE, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(arm(FALSE, 0x40), ERROR_INVALID_PARAMETER);
    RegCloseKey(reader);
}

TEST_F(Watch, SeesChangesOfAnotherProcess) {
    // The service's pattern: watch the values of the product key only.
    ASSERT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    // run_child returns after the child's exit, so both of its changes are made by now and only
    // the watcher thread is waited for.
    ASSERT_EQ(run_child("ChangesSubkeyThenValue"), 0);
    EXPECT_TRUE(signalled(event_, kGenerous));
    EXPECT_EQ(get_dword(product_, u"EngDbgStr"), 1u);
    // One change, one signal: re-armed now, nothing more is pending.
    ResetEvent(event_);
    ASSERT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    EXPECT_FALSE(signalled(event_));
}

// Started by name through run_child, so the string there must match. The subkey change must go
// unnoticed; the value change after it is the one signal expected.
VX_CHILD_ROLE(ChangesSubkeyThenValue) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kProduct);
    HKEY ssi = create(k, u"SSI");
    EXPECT_EQ(set_dword(ssi, u"WriteTimeout", 300), ERROR_SUCCESS);
    EXPECT_EQ(set_dword(k, u"EngDbgStr", 1), ERROR_SUCCESS);
    RegCloseKey(ssi);
    RegCloseKey(k);
}

TEST_F(Watch, SubkeyChangeOfAnotherProcessDoesNotFire) {
    ASSERT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
    ASSERT_EQ(run_child("ChangesSubkeyOnly"), 0);
    // A change of this process to another key makes it check its watches against the
    // latest file, which holds the other process's change too.
    HKEY other = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other");
    ASSERT_EQ(set_dword(other, u"X", 1), ERROR_SUCCESS);
    RegCloseKey(other);
    EXPECT_FALSE(signalled(event_));
    HKEY ssi = create(product_, u"SSI");
    // Shows that the child's write is in what this process now reads, so the silence above was not
    // for want of the change.
    EXPECT_EQ(get_dword(ssi, u"WriteTimeout"), 400u);
    RegCloseKey(ssi);
    // The same watch still fires, which rules out that it was lost.
    ASSERT_EQ(set_dword(product_, u"Marker", 1), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(event_));
}

VX_CHILD_ROLE(ChangesSubkeyOnly) {
    HKEY ssi = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\SSI");
    EXPECT_EQ(set_dword(ssi, u"WriteTimeout", 400), ERROR_SUCCESS);
    RegCloseKey(ssi);
}

TEST_F(Watch, ForkedChildExitsCleanly) {
    ASSERT_EQ(arm(FALSE, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);  // watcher thread runs
    // The copy runs the exit handlers without the watcher thread.
    vxtest::Child copy(vxtest::Fork{[] { return 0; }});
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.wait(), 0);
    ASSERT_EQ(set_dword(product_, u"USEvents", 1), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(event_));
}

TEST(WatchSync, BlockingWatchReturnsAfterAChange) {
    HKEY k = create(HKEY_LOCAL_MACHINE, kProduct);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A change made before the watch is armed is not one it waits for, so the changer
    // changes again until the watch has returned.
    std::thread changer([&] {
        DWORD n = 0;
        do {
            set_dword(k, u"USEvents", ++n);
        } while (WaitForSingleObject(done, 20) == WAIT_TIMEOUT);
    });
    // Without an event the call itself blocks until a change, so the changes have to come from the
    // other thread.
    EXPECT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE),
              ERROR_SUCCESS);
    // Only now may the changer stop. The event is closed after the join because the thread waits
    // on it until then.
    SetEvent(done);
    changer.join();
    CloseHandle(done);
    RegCloseKey(k);
}

}  // namespace
