// The settings page and its run command over real HTTP: what the page shows,
// the checks of a save with every message in order and the user's values
// kept, what a good save stores, where it sends the browser, the document
// folder switched for the next request, and a change that does not come
// from the agent's own settings page, which changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/run_settings_command.h"
#include "commands/settings_command.h"
#include "commands/settings_fixture.h"
#include "http/templates.h"

namespace trellon::testing {
namespace {

constexpr const char* kMessageRow = "<tr><td class=\"messages\" >";

// The messages of the page's one message row, in the order they appear.
std::vector<std::string> messagesOf(const std::string& page) {
    std::vector<std::string> found;
    const std::size_t row = page.find(kMessageRow);
    if (row == std::string::npos) return found;
    const std::size_t end = page.find("</td>", row);
    const std::string text = page.substr(row, end - row);
    for (std::size_t at = text.find("<p>"); at != std::string::npos;
         at = text.find("<p>", at + 1)) {
        found.push_back(text.substr(at, text.find("</p>", at) + 4 - at));
    }
    return found;
}

void expectNoVariables(const std::string& page) {
    EXPECT_TRUE(pageVariables(page).empty()) << joined(pageVariables(page));
}

TEST_F(SettingsPagesTest, PageShowsTheStoredSettings) {
    agent().serverTcpPort.store(5045);
    agent().streamDestinationUdpPort.store(5046);
    agent().reflectorResponsePort.store(5047);
    agent().useHTTPS.store(true);
    agent().sampleInvisible.store(false);
    agent().setName("op\"<b>$hint");
    agent().setPassword("pa$$word");
    agent().setHint("a & b");
    agent().responseTimePort.store(2000);
    agent().streamingServerPort.store(3000);
    agent().bandwidthTimeLimit.store(90);

    HttpReply reply = get("/settings");
    ASSERT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    const std::string page = reply.body();
    ASSERT_NE(page.find("<form method=\"GET\" action=\"runsettingscommand\">"), std::string::npos);
    EXPECT_NE(page.find("<td>" + std::to_string(server().boundPort()) + "</td>"),
              std::string::npos);
    for (const char* port : {"<td>5045</td>", "<td>5046</td>", "<td>5047</td>"})
        EXPECT_NE(page.find(port), std::string::npos) << port;
    // Text a user typed stays text, and no later replacement reaches into it.
    EXPECT_EQ(fieldValue(page, "userName"), "op&quot;&lt;b&gt;&#36;hint");
    EXPECT_EQ(fieldValue(page, "password1"), "pa&#36;&#36;word");
    EXPECT_EQ(fieldValue(page, "password2"), "pa&#36;&#36;word");
    EXPECT_EQ(fieldValue(page, "hint"), "a &amp; b");
    EXPECT_EQ(fieldValue(page, "responseTimePort"), "2000");
    EXPECT_EQ(fieldValue(page, "streamingServerPort"), "3000");
    EXPECT_EQ(fieldValue(page, "bandwidthTimeLimit"), "90");
    EXPECT_EQ(fieldValue(page, "streamingTimeLimit"), "60");
    EXPECT_FALSE(ticked(page, "useBasicAuthentication"));
    EXPECT_FALSE(ticked(page, "invisible"));
    EXPECT_TRUE(ticked(page, "useHTTPS"));
    EXPECT_NE(page.find("<code>" + root_.file("htdocs/") + "</code>"), std::string::npos);
    EXPECT_EQ(page.find(kMessageRow), std::string::npos);
    // The page token: long enough not to be guessed, the same on every page.
    const std::string token = fieldValue(page, SettingsCommand::kTokenField);
    EXPECT_EQ(token, SettingsCommand::pageToken());
    EXPECT_EQ(token.size(), 32u);
    expectNoVariables(page);

    // A link that carries messages shows them as text, with the stored values.
    const std::string linked = get("/settings?messages=%3Cscript%3E").body();
    EXPECT_NE(linked.find("&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(linked.find("<script>"), std::string::npos);
    EXPECT_EQ(fieldValue(linked, "responseTimePort"), "2000");
    EXPECT_TRUE(ticked(linked, "useHTTPS"));
    expectNoVariables(linked);
}

TEST_F(SettingsPagesTest, PortsOutsideZeroAnd1024To65535AreRefused) {
    struct Field {
        const char* name;
        const char* message;
    };
    const Field fields[] = {
        {"responseTimePort",
         "<p>The  response time port must be either -1, or between 1024 and 65535.</p>"},
        {"bandwidthPort",
         "<p>The bandwidth port must be either -1, or between 1024 and 65535.</p>"},
        {"streamingClientPort",
         "<p>The streaming client port must be either -1 or between 1024 and 65535.</p>"},
        {"streamingServerPort",
         "<p>The streaming server port must be either -1 or between 1024 and 65535.</p>"},
    };
    auto stored = [&](const std::string& name) {
        if (name == "responseTimePort") return agent().responseTimePort.load();
        if (name == "bandwidthPort") return agent().bandwidthPort.load();
        if (name == "streamingClientPort") return agent().streamingClientPort.load();
        return agent().streamingServerPort.load();
    };
    for (const Field& field : fields) {
        const std::string name = field.name;
        for (const auto& [text, value] : std::vector<std::pair<std::string, int>>{
                 {"1024", 1024}, {"65535", 65535}, {"0", 0}, {"", 0}, {"+2000", 2000}}) {
            const int saves = agent().saves.load();
            HttpReply reply = save(form(name + "=" + text));
            EXPECT_EQ(messagesOf(reply.body()), std::vector<std::string>{}) << name << "=" << text;
            EXPECT_EQ(stored(name), value) << name << "=" << text;
            EXPECT_EQ(agent().saves.load(), saves + 1) << name << "=" << text;
        }
        agent().responseTimePort.store(7777);
        agent().bandwidthPort.store(7777);
        agent().streamingClientPort.store(7777);
        agent().streamingServerPort.store(7777);
        for (const char* text : {"1023", "65536", "-1", "1", "99999999999999999999999"}) {
            const int saves = agent().saves.load();
            const std::string page = save(form(name + "=" + text)).body();
            EXPECT_EQ(messagesOf(page), std::vector<std::string>{field.message})
                << name << "=" << text;
            EXPECT_EQ(fieldValue(page, name), text) << "the user's value stays in the field";
            EXPECT_EQ(stored(name), 7777) << name << "=" << text;
            EXPECT_EQ(agent().saves.load(), saves) << name << "=" << text;
        }
    }
}

TEST_F(SettingsPagesTest, TimeLimitsAreAboveZeroAndAtMostADay) {
    save(form("responseTimeLimit=&bandwidthTimeLimit=86400&streamingTimeLimit=1"));
    EXPECT_EQ(agent().responseTimeLimit.load(), 60) << "an empty time limit stores 60";
    EXPECT_EQ(agent().bandwidthTimeLimit.load(), 86400);
    EXPECT_EQ(agent().streamingTimeLimit.load(), 1);

    const std::string page =
        save(form("responseTimeLimit=0&bandwidthTimeLimit=86401&streamingTimeLimit=-3")).body();
    EXPECT_EQ(messagesOf(page),
              (std::vector<std::string>{
                  "<p>Response test time limit is an integer greater than 0.</p>",
                  "<p>Bandwidth test time limit is at most 86400 seconds.</p>",
                  "<p>Streaming test time limit is an integer greater than 0.</p>"}));
    EXPECT_EQ(agent().responseTimeLimit.load(), 60);
    EXPECT_EQ(agent().bandwidthTimeLimit.load(), 86400);
    EXPECT_EQ(agent().streamingTimeLimit.load(), 1);
}

TEST_F(SettingsPagesTest, NameAndPasswordsAreChecked) {
    agent().setName("keep");
    std::string page = save(form("userName=&password1=same&password2=same")).body();
    EXPECT_EQ(messagesOf(page), std::vector<std::string>{"<p>The name cannot be blank.</p>"});
    page = save(form("userName=someone&password1=one&password2=two")).body();
    EXPECT_EQ(messagesOf(page),
              std::vector<std::string>{"<p>The password fields must be identical.</p>"});
    // Basic authentication splits at the first colon: such a name could never log in.
    page = save(form("userName=a%3Ab")).body();
    EXPECT_EQ(messagesOf(page),
              std::vector<std::string>{"<p>The name cannot contain a colon (:).</p>"});
    EXPECT_EQ(agent().name(), "keep");
    EXPECT_EQ(agent().saves.load(), 0);
}

TEST_F(SettingsPagesTest, SeveralErrorsShowEveryMessageInOneRowWithTheUsersValues) {
    agent().authenticated.store(false);
    agent().useHtdocs.store(true);
    const std::string query =
        "responseTimePort=80&bandwidthPort=70000&streamingClientPort=-1&streamingServerPort=1023"
        "&responseTimeLimit=0&bandwidthTimeLimit=0&streamingTimeLimit=0&userName="
        "&password1=a%22b&password2=c&hint=my+%3Chint%3E&useBasicAuthentication=ON&useHTTPS=ON"
        "&B1=Save+settings";
    HttpReply reply = save(query);
    ASSERT_EQ(reply.status(), 200);
    const std::string page = reply.body();
    EXPECT_EQ(
        messagesOf(page),
        (std::vector<std::string>{
            "<p>The  response time port must be either -1, or between 1024 and 65535.</p>",
            "<p>The bandwidth port must be either -1, or between 1024 and 65535.</p>",
            "<p>The streaming client port must be either -1 or between 1024 and 65535.</p>",
            "<p>The streaming server port must be either -1 or between 1024 and 65535.</p>",
            "<p>Response test time limit is an integer greater than 0.</p>",
            "<p>Bandwidth test time limit is an integer greater than 0.</p>",
            "<p>Streaming test time limit is an integer greater than 0.</p>",
            "<p>The name cannot be blank.</p>", "<p>The password fields must be identical.</p>"}));
    // One red row holds them all.
    EXPECT_NE(page.find(std::string(kMessageRow) + "<font size=\"4\" color=\"#FF0000\"><p>"),
              std::string::npos);
    EXPECT_EQ(page.find(kMessageRow), page.rfind(kMessageRow));
    EXPECT_EQ(fieldValue(page, "responseTimePort"), "80");
    EXPECT_EQ(fieldValue(page, "bandwidthPort"), "70000");
    EXPECT_EQ(fieldValue(page, "streamingClientPort"), "-1");
    EXPECT_EQ(fieldValue(page, "streamingServerPort"), "1023");
    EXPECT_EQ(fieldValue(page, "responseTimeLimit"), "0");
    EXPECT_EQ(fieldValue(page, "userName"), "");
    EXPECT_EQ(fieldValue(page, "password1"), "a&quot;b");
    EXPECT_EQ(fieldValue(page, "password2"), "c");
    EXPECT_EQ(fieldValue(page, "hint"), "my &lt;hint&gt;");
    // The boxes as the user left them, not as stored.
    EXPECT_TRUE(ticked(page, "useBasicAuthentication"));
    EXPECT_TRUE(ticked(page, "useHTTPS"));
    EXPECT_FALSE(ticked(page, "usehtdocs"));
    EXPECT_FALSE(ticked(page, "invisible"));
    EXPECT_EQ(fieldValue(page, SettingsCommand::kTokenField), SettingsCommand::pageToken());
    expectNoVariables(page);
    EXPECT_EQ(agent().saves.load(), 0);
    EXPECT_FALSE(agent().authenticated.load());
    EXPECT_TRUE(agent().useHtdocs.load());
}

TEST_F(SettingsPagesTest, ValuesTheStoreCannotReadBackAreRefusedAndShorterOnesKeptWhole) {
    const std::string longest(127, 'x');
    const std::string tooLong(128, 'y');
    std::string page = save(form("userName=" + tooLong + "&password1=" + tooLong +
                                 "&password2=" + tooLong + "&hint=" + tooLong))
                           .body();
    EXPECT_EQ(messagesOf(page),
              (std::vector<std::string>{"<p>The name must be shorter than 128 characters.</p>",
                                        "<p>The password must be shorter than 128 characters.</p>",
                                        "<p>The hint must be shorter than 128 characters.</p>"}));
    EXPECT_EQ(fieldValue(page, "userName"), tooLong) << "shown whole, to be shortened";
    EXPECT_EQ(agent().saves.load(), 0);
    EXPECT_EQ(agent().name(), "admin");

    // 127 characters, "%" escapes and all, arrive whole: a cut password would
    // not be the one the user typed.
    std::string password;
    std::string escaped;
    for (int i = 0; i < 127; ++i) {
        password += static_cast<char>(i % 2 ? 'p' : '&');
        escaped += i % 2 ? "p" : "%26";
    }
    page = save(form("userName=" + longest + "&password1=" + escaped + "&password2=" + escaped +
                     "&hint=" + longest))
               .body();
    EXPECT_EQ(messagesOf(page), std::vector<std::string>{});
    EXPECT_EQ(agent().name(), longest);
    EXPECT_EQ(agent().password(), password);
    EXPECT_EQ(agent().hint(), longest);
    EXPECT_EQ(agent().savedPassword, password);
}

TEST_F(SettingsPagesTest, SaveStoresEverythingAndSendsTheBrowserBackToTheSettingsPage) {
    agent().sampleInvisible.store(true);
    HttpReply reply = save(
        "responseTimePort=2001&bandwidthPort=2002&streamingClientPort=2003&streamingServerPort="
        "2004&responseTimeLimit=11&bandwidthTimeLimit=12&streamingTimeLimit=13&userName=op"
        "&password1=s3cret&password2=s3cret&hint=the+usual&useBasicAuthentication=ON"
        "&useHTTPS=ON&B1=Save+settings");
    ASSERT_EQ(reply.status(), 200) << "a page that moves on by itself, no Location";
    EXPECT_FALSE(reply.hasHeader("Location"));
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    EXPECT_NE(reply.body().find("<meta http-equiv=\"refresh\" content=\"0;URL=http://" +
                                std::string(kBrowserHost) + "/settings\">"),
              std::string::npos)
        << reply.body();
    expectNoVariables(reply.body());

    EXPECT_EQ(agent().saves.load(), 1);
    EXPECT_EQ(agent().savedName, "op") << "stored before the save";
    EXPECT_EQ(agent().responseTimePort.load(), 2001);
    EXPECT_EQ(agent().bandwidthPort.load(), 2002);
    EXPECT_EQ(agent().streamingClientPort.load(), 2003);
    EXPECT_EQ(agent().streamingServerPort.load(), 2004);
    EXPECT_EQ(agent().responseTimeLimit.load(), 11);
    EXPECT_EQ(agent().bandwidthTimeLimit.load(), 12);
    EXPECT_EQ(agent().streamingTimeLimit.load(), 13);
    EXPECT_EQ(agent().name(), "op");
    EXPECT_EQ(agent().password(), "s3cret");
    EXPECT_EQ(agent().hint(), "the usual");
    EXPECT_TRUE(agent().authenticated.load());
    EXPECT_TRUE(agent().useHTTPS.load());
    EXPECT_FALSE(agent().sampleInvisible.load()) << "no invisible field: shown";
    EXPECT_FALSE(agent().useHtdocs.load());

    // The log-in is on from this request on; the page shows what was stored,
    // the password in both fields.
    EXPECT_EQ(get("/settings").status(), 401);
    const std::string page =
        get("/settings", "Authorization: Basic " + base64Encode("op:s3cret") + "\r\n").body();
    EXPECT_EQ(fieldValue(page, "responseTimePort"), "2001");
    EXPECT_EQ(fieldValue(page, "streamingServerPort"), "2004");
    EXPECT_EQ(fieldValue(page, "streamingTimeLimit"), "13");
    EXPECT_EQ(fieldValue(page, "userName"), "op");
    EXPECT_EQ(fieldValue(page, "password1"), "s3cret");
    EXPECT_EQ(fieldValue(page, "password2"), "s3cret");
    EXPECT_EQ(fieldValue(page, "hint"), "the usual");
    EXPECT_TRUE(ticked(page, "useBasicAuthentication"));
    EXPECT_TRUE(ticked(page, "useHTTPS"));
    EXPECT_FALSE(ticked(page, "invisible"));
}

TEST_F(SettingsPagesTest, AChangeFromAnotherOriginChangesNothing) {
    agent().setName("owner");
    const std::string attack = form(
        "userName=evil&password1=x&password2=x&responseTimePort=2000"
        "&useBasicAuthentication=ON");
    const std::string path = "/runsettingscommand?" + attack;
    const std::vector<std::string> refusedHeaders = {
        "",
        "Referer: http://evil.example/settings\r\n",
        "Referer: http://agent.test:4044.evil.example/settings\r\n",
        "Referer: http://agent.test:4044@evil.example/settings\r\n",
        "Referer: http://evil.example/?next=http://agent.test:4044/settings\r\n",
        "Referer: http://agent.test:4044/settingsx\r\n",
        "Referer: http://agent.test:4044/index.htm\r\n",
        "Referer: agent.test:4044/settings\r\n",
    };
    for (const std::string& headers : refusedHeaders) {
        for (const std::string& token : {std::string(), std::string("&settingsToken="),
                                         "&settingsToken=" + std::string(32, '0')}) {
            HttpReply reply = get(path + token, headers);
            ASSERT_EQ(reply.status(), 200) << headers;
            const std::string page = reply.body();
            EXPECT_EQ(messagesOf(page),
                      std::vector<std::string>{RunSettingsCommand::kRefusedMessage})
                << headers << token;
            // The stored values, not the ones the other page wanted saved.
            EXPECT_EQ(fieldValue(page, "userName"), "owner");
            EXPECT_EQ(fieldValue(page, "responseTimePort"), "0");
            EXPECT_FALSE(ticked(page, "useBasicAuthentication"));
            expectNoVariables(page);
        }
    }
    EXPECT_EQ(agent().saves.load(), 0);
    EXPECT_EQ(agent().name(), "owner");
    EXPECT_EQ(agent().responseTimePort.load(), 0);
    EXPECT_FALSE(agent().authenticated.load());

    // The agent's own settings page, named by the Referer (the form without
    // its token, as a page from the document folder may be) ...
    get(path, "Referer: http://AGENT.test:4044/settings\r\n");
    EXPECT_EQ(agent().name(), "evil");
    EXPECT_TRUE(agent().authenticated.load());
    get("/runsettingscommand?" + form("userName=again"),
        "Referer: http://agent.test:4044/runsettingscommand?userName=&B1=Save#top\r\n"
        "Authorization: Basic " +
            base64Encode("evil:x") + "\r\n");
    EXPECT_EQ(agent().name(), "again");
    // ... or by its token, whatever the Referer says.
    save(form("userName=third"), "Referer: http://evil.example/settings\r\n");
    EXPECT_EQ(agent().name(), "third");
    EXPECT_EQ(agent().saves.load(), 3);
}

// The document folder in use at start, with its own copy of the help page.
class SettingsHtdocsTest : public SettingsPagesTest {
protected:
    bool startWithHtdocs() override { return true; }
    void prepareDocuments() override {
        writeFile(root_.file("htdocs/help.htm"), "the copy on disk");
        agent_->useHtdocs.store(true);
    }
};

TEST_F(SettingsHtdocsTest, ASaveWithoutUsehtdocsTurnsTheFolderOffForTheNextRequest) {
    ASSERT_EQ(get("/help.htm").body(), "the copy on disk");
    const std::string page = get("/settings").body();
    EXPECT_TRUE(ticked(page, "usehtdocs"));

    save(form());
    EXPECT_FALSE(agent().useHtdocs.load());
    EXPECT_FALSE(server().useHtdocs());
    const std::string help = get("/help.htm").body();
    EXPECT_NE(help, "the copy on disk");
    EXPECT_NE(help.find("<html"), std::string::npos) << "the built-in help page";

    save(form("usehtdocs=ON"));
    EXPECT_TRUE(server().useHtdocs());
    EXPECT_EQ(get("/help.htm").body(), "the copy on disk");
}

}  // namespace
}  // namespace trellon::testing
