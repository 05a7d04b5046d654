// Call scopes of an in-process host and the impersonation token they give a thread.
#include <gtest/gtest.h>

#include <thread>

#include "platform/base.h"
#include "platform/comchannel.h"
#include "platform/kernel.h"

namespace {

using plat::com::CallScope;

// Opens call scopes by hand, impersonates inside them and reads the result back through the
// thread's token. This helper returns the token's level, or the last error when there is no token,
// so the number means something only together with *opened. A scope names the caller; only
// CoImpersonateClient gives the thread a token, and the scope's end or CoRevertToSelf takes it
// away.
DWORD TokenLevel(bool* opened) {
    HANDLE token = nullptr;
    *opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) == TRUE;
    if (!*opened) return GetLastError();
    DWORD level = 0xFFFF, size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size));
    EXPECT_EQ(size, 4u);
    CloseHandle(token);
    return level;
}

TEST(CallScope, TokenExistsOnlyWhileImpersonating) {
    bool opened = true;
    EXPECT_EQ(TokenLevel(&opened), ERROR_NO_TOKEN);
    EXPECT_FALSE(opened);
    EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
    {
        CallScope call({1000, 100, 42}, SecurityIdentification);
        ASSERT_TRUE(plat::com::current_caller().has_value());
        EXPECT_EQ(plat::com::current_caller()->pid, 42);
        EXPECT_EQ(TokenLevel(&opened), ERROR_NO_TOKEN);  // not impersonating yet
        ASSERT_EQ(CoImpersonateClient(), S_OK);
        EXPECT_EQ(TokenLevel(&opened), static_cast<DWORD>(SecurityIdentification));
        EXPECT_TRUE(opened);
        {
            // The inner scope hides the outer one: its caller is process 7, and its token carries
            // its own level.
            CallScope inner({0, 0, 7}, 9);  // a level outside the four is kept as it is
            ASSERT_EQ(CoImpersonateClient(), S_OK);
            EXPECT_EQ(TokenLevel(&opened), 9u);
        }
        EXPECT_EQ(plat::com::current_caller()->pid, 42);
        // The end of the inner scope brings back the outer caller together with its impersonation,
        // without a second CoImpersonateClient.
        EXPECT_TRUE(plat::com::is_impersonating());
        ASSERT_EQ(CoRevertToSelf(), S_OK);
        EXPECT_EQ(TokenLevel(&opened), ERROR_NO_TOKEN);
    }
    EXPECT_FALSE(plat::com::current_caller().has_value());
}

TEST(CallScope, TokenQueriesCheckTheirArguments) {
    CallScope call({}, SecurityDelegation);
    ASSERT_EQ(CoImpersonateClient(), S_OK);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    DWORD level = 0, size = 0;
    // Two bytes cannot hold the 4-byte level; the call fails but still reports the size it needs.
    EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &level, 2, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 4u);
    EXPECT_FALSE(GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(1), &level,
                                     sizeof level, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The handle is valid but names an event, so its kind is checked and not just its existence.
    EXPECT_FALSE(GetTokenInformation(event, TokenImpersonationLevel, &level, sizeof level, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    HANDLE other = nullptr;
    // Only the calling thread's token can be opened, even though this handle is a valid thread.
    EXPECT_FALSE(OpenThreadToken(thread, TOKEN_QUERY, TRUE, &other));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    WaitForSingleObject(thread, INFINITE);
    for (HANDLE h : {token, event, thread}) CloseHandle(h);
    // The scope belongs to its thread.
    std::thread([] { EXPECT_FALSE(plat::com::current_caller().has_value()); }).join();
}

}  // namespace
