// The sample wall's page library. The display program shows its page with
// this file beside it (webroot/Vantrel/library/libraries.js in the program's
// folder) and hands it every command of the wall server through display().
//
// What it does with a screen:
// - The screen's layout ("2x2": columns x rows) cuts the screen into equal
//   cells, numbered left to right, top to bottom from 1; window n goes into
//   cell n. Windows beyond the last cell are not shown, but for an enlarged
//   one. Without a layout of that form, the smallest square grid that holds
//   every window is used.
// - Each window gets one viewer control, made from its Connection element
//   (see CONNECTION_PROPERTIES); its title is the window's Title element, or
//   "Window n". The control connects at once and reconnects after a loss.
//   A window whose connection did not change keeps its control and stream.
// - The screen shows what the server stores for it (the stored screen), and
//   over it the windows that the server shows without storing them. The
//   server stores every command it sends but one: an "UPDATE," that carries
//   windows or a duration (updateWindowConfig, display) is stored only when
//   it could not be sent. So:
//   - the stored screen is the server's answer to getWindowConfig, asked for
//     when the page starts, after every command the server stored ("SET,",
//     "DELETE,", "DELETEALL,", "ENLARGEWINDOW,", an "UPDATE," of a layout)
//     and when a duration is over; the command is applied to the stored
//     screen as the server stores it at once, and again on top of the
//     answer with the stored commands that came meanwhile;
//   - each "UPDATE," that the server does not store lies over the stored
//     screen, in the order they came: its windows, its layout, and the end
//     of an enlargement. One with a duration goes when its duration is over,
//     each at its own time. A SET (whatever its duration) or a DELETEALL
//     ends them all; a later layout (updateLayoutConfig) takes the place of
//     theirs, a later enlargement shows over them, and a DELETE takes the
//     window it names from them too.
// - "ENLARGEWINDOW,n" shows window n over the whole screen, wherever its
//   cell, and hides the others (0: the layout again).
// - When the page starts it asks the wall server for the screen's stored
//   windows, so a display program started later, or again, shows its screen
//   without a new command. The command that started the program usually
//   arrives before that answer and is applied on top of it.
(function () {
    "use strict";

    var VIEWER = "clsid:B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5";
    var RTSP = "7";         // MediaType of an RTSP camera
    var HTTP_STREAM = "8";  // MediaType of an HTTP stream: MJPEG camera, recording server
    var LARGEST_GRID = 16;  // columns or rows

    // Connection child element -> viewer control property.
    var CONNECTION_PROPERTIES = [
        ["HostName", "MediaSource"],
        ["UserID", "MediaUsername"],
        ["Password", "MediaPassword"],
        ["ChannelNumber", "MediaChannel"],
        ["HTTPPort", "HttpPort"],
        ["RTSPPort", "RTSPPort"],
        ["URI", "URI"],
        ["ConnectionTimeout", "ConnectTimeOut"],
        ["MediaType", "MediaType"]
    ];

    // The screen as the server stores it: {layout, enlarged, windows}, windows
    // id -> {id, title, params, key}.
    var stored = {layout: "", enlarged: 0, windows: {}};
    // The commands the server shows without storing them, oldest first:
    // {windows (id -> window), layout, unenlarge, timer}.
    var overlay = [];
    var KEPT_COMMANDS = 256;
    // The stored commands that came since the oldest request for the stored
    // screen still unanswered went out (or since the page started, before
    // its first one), applied again on top of the answer: it may predate
    // some, and it may hold a later change the screen was not told (a SET of
    // other screens), which the screen does not show before its next
    // command. Null while nothing is asked for.
    var sinceAsked = [];
    var asking = 0;          // the newest request for the stored screen; an older answer is dropped
    var shown = {};          // window id -> {element, key, title}
    var wall = null;         // the element holding the controls

    // Blanks around a user name or password are part of it; around the
    // other values they are only the file's layout.
    var KEEP_BLANKS = {UserID: true, Password: true};

    function childText(node, name) {
        for (var child = node.firstElementChild; child; child = child.nextElementSibling)
            if (child.localName === name) return KEEP_BLANKS[name] ? child.textContent : child.textContent.trim();
        return null;
    }

    function firstChild(node, name) {
        for (var child = node.firstElementChild; child; child = child.nextElementSibling)
            if (child.localName === name) return child;
        return null;
    }

    // A Window element as the control it needs: its params (in a fixed
    // order, so that equal connections compare equal) and its title.
    function readWindow(node) {
        var id = parseInt(node.getAttribute("id"), 10);
        if (!(id >= 1)) return null;
        var values = {};
        var connection = firstChild(node, "Connection");
        if (connection) {
            var type = (connection.getAttribute("type") || "").toLowerCase();
            values.MediaType = type.indexOf("rtsp") >= 0 ? RTSP : HTTP_STREAM;
            CONNECTION_PROPERTIES.forEach(function (row) {
                var text = childText(connection, row[0]);
                if (text !== null && text !== "") values[row[1]] = text;
            });
        }
        var params = [];
        CONNECTION_PROPERTIES.forEach(function (row) {
            if (row[1] in values) params.push([row[1], values[row[1]]]);
        });
        params.push(["ID", String(id)], ["AutoReconnect", "1"]);
        var title = childText(node, "Title");
        return {id: id, title: title ? title : "Window " + id, params: params,
                key: connection ? JSON.stringify(params) : null};
    }

    function parseScreen(xml) {
        var doc = new DOMParser().parseFromString(xml, "text/xml");
        var root = doc.documentElement;
        if (!root || root.localName !== "Screen" || doc.getElementsByTagName("parsererror").length) return null;
        return root;
    }

    function windowsOf(screenNode) {
        var list = [];
        var windows = firstChild(screenNode, "Windows");
        if (!windows) return list;
        for (var node = windows.firstElementChild; node; node = node.nextElementSibling) {
            if (node.localName !== "Window") continue;
            var described = readWindow(node);
            if (described) list.push(described);
        }
        return list;
    }

    // The window an enlargewindow value ("1:n") shows enlarged; 0 for none.
    function enlargedIn(value) {
        var enlarge = /^\s*1\s*:\s*(\d+)\s*$/.exec(value || "");
        return enlarge ? parseInt(enlarge[1], 10) : 0;
    }

    function parseGrid(layout) {
        var m = /^\s*(\d+)\s*[xX]\s*(\d+)\s*$/.exec(layout || "");
        if (!m) return null;
        var columns = parseInt(m[1], 10), rows = parseInt(m[2], 10);
        if (columns < 1 || rows < 1 || columns > LARGEST_GRID || rows > LARGEST_GRID) return null;
        return {columns: columns, rows: rows};
    }

    function gridOf(screen) {
        var grid = parseGrid(screen.layout);
        if (grid) return grid;
        var highest = 1;
        Object.keys(screen.windows).forEach(function (id) { highest = Math.max(highest, Number(id)); });
        var side = 1;
        while (side * side < highest && side < LARGEST_GRID) side += 1;
        return {columns: side, rows: side};
    }

    // One window's box, in percent of the screen, 1 pixel in from the cell's
    // edges so that neighbouring windows stay apart.
    function place(element, left, top, width, height) {
        element.style.left = "calc(" + left + "% + 1px)";
        element.style.top = "calc(" + top + "% + 1px)";
        element.style.width = "calc(" + width + "% - 2px)";
        element.style.height = "calc(" + height + "% - 2px)";
    }

    function remove(id) {
        var entry = shown[id];
        delete shown[id];
        // The element's removal ends its control and the control's connection.
        if (entry && entry.element.parentNode) entry.element.parentNode.removeChild(entry.element);
    }

    function setTitle(entry, title) {
        // The control URL-decodes its title.
        entry.element.TitleBarText = encodeURIComponent(title);
        entry.title = title;
    }

    function create(w) {
        var element = document.createElement("object");
        element.id = "window" + w.id;
        element.setAttribute("classid", VIEWER);
        element.style.position = "absolute";
        w.params.forEach(function (p) {
            var param = document.createElement("param");
            param.setAttribute("name", p[0]);
            param.setAttribute("value", p[1]);
            element.appendChild(param);
        });
        wall.appendChild(element);
        var entry = {element: element, key: w.key, title: null};
        shown[w.id] = entry;
        try {
            setTitle(entry, w.title);
            element.Connect(1);
        } catch (e) {
            // No control (its library is missing) or a refused value: the
            // window stays black; the page goes on with the others.
            if (window.console) console.log("window " + w.id + ": " + e.message);
        }
        return entry;
    }

    // The stored screen with the commands shown over it.
    function screenNow() {
        var screen = {layout: stored.layout, enlarged: stored.enlarged, windows: {}};
        Object.keys(stored.windows).forEach(function (id) { screen.windows[id] = stored.windows[id]; });
        overlay.forEach(function (entry) {
            Object.keys(entry.windows).forEach(function (id) { screen.windows[id] = entry.windows[id]; });
            if (entry.layout) screen.layout = entry.layout;
            if (entry.unenlarge) screen.enlarged = 0;
        });
        return screen;
    }

    // Makes the page show the screen now.
    function render() {
        if (!wall) return;
        var screen = screenNow();
        var grid = gridOf(screen);
        var cells = grid.columns * grid.rows;
        var candidate = screen.windows[screen.enlarged];
        // An enlarged window fills the screen even when the layout has no cell for it.
        var enlarged = screen.enlarged > 0 && candidate && candidate.key ? screen.enlarged : 0;
        var fits = function (w) { return w && w.key && (w.id <= cells || w.id === enlarged); };
        Object.keys(shown).forEach(function (id) {
            if (!fits(screen.windows[id]) || screen.windows[id].key !== shown[id].key) remove(id);
        });
        Object.keys(screen.windows).forEach(function (id) {
            var w = screen.windows[id];
            if (!fits(w)) return;
            var entry = shown[id] || create(w);
            if (entry.title === w.title) return;
            try {
                setTitle(entry, w.title);
            } catch (e) {
                // Reported when it was made.
            }
        });
        Object.keys(shown).forEach(function (id) {
            var element = shown[id].element;
            var cell = Number(id) - 1;
            if (enlarged === Number(id)) place(element, 0, 0, 100, 100);
            else place(element, (cell % grid.columns) * 100 / grid.columns,
                       Math.floor(cell / grid.columns) * 100 / grid.rows, 100 / grid.columns, 100 / grid.rows);
            // A hidden element's picture is hidden too; its stream goes on.
            element.style.visibility = enlarged && enlarged !== Number(id) ? "hidden" : "visible";
        });
    }

    // Every control made or retitled is a round trip to the display program,
    // and a page that fell behind gets the commands that waited one right
    // after the other: the screen is laid out again once those that came
    // together have been taken, not once for each of them.
    var RENDER_DELAY_MS = 30;
    var renderTimer = null;

    function renderSoon() {
        if (renderTimer !== null) return;
        renderTimer = setTimeout(function () {
            renderTimer = null;
            render();
        }, RENDER_DELAY_MS);
    }

    function field(id) {
        var element = document.getElementById(id);
        return element ? String(element.value || "").trim() : "";
    }

    function settingsFilled() {
        return field("SERVER_PORT") !== "" && field("SCREEN_ID") !== "";
    }

    // Asks the server for the stored screen; its answer takes the place of
    // the stored screen, with the stored commands that came meanwhile
    // applied again.
    function askStored() {
        var host = field("SERVER_HOST"), port = field("SERVER_PORT"), screenId = field("SCREEN_ID");
        if (!host || !port || port === "0" || !screenId) {
            sinceAsked = null;
            return;
        }
        if (host.indexOf(":") >= 0 && host.charAt(0) !== "[") host = "[" + host + "]";
        if (sinceAsked === null) sinceAsked = [];
        var asked = ++asking;
        var request = new XMLHttpRequest();
        request.open("GET", "http://" + host + ":" + port + "/Media/Dorivan/getWindowConfig?screenid=" +
                     encodeURIComponent(screenId) + "&decode=1", true, field("SERVER_ACCOUNT"),
                     field("SERVER_PASSWORD"));
        request.timeout = 30000;
        function settle(screenNode) {
            // A later request settles what came since this one.
            if (asked !== asking) return;
            var since = sinceAsked;
            sinceAsked = null;
            // No answer: the stored screen stays as the commands made it.
            if (!screenNode) return;
            var layout = screenNode.getAttribute("layoutproto");
            stored = {layout: layout || "", enlarged: enlargedIn(screenNode.getAttribute("enlargewindow")),
                      windows: {}};
            windowsOf(screenNode).forEach(function (w) { stored.windows[w.id] = w; });
            since.forEach(storeCommand);
            renderSoon();
        }
        request.onload = function () {
            var node = null;
            if (request.status === 200) {
                var doc = new DOMParser().parseFromString(request.responseText, "text/xml");
                node = doc.getElementsByTagName("Screen")[0] || null;
            }
            settle(node);
        };
        request.onerror = request.ontimeout = request.onabort = function () { settle(null); };
        request.send();
    }

    // A command's text as {verb, node (its Screen element, or null), seconds
    // (its duration, 0 for none), window (ENLARGEWINDOW's)}, or null for a
    // text that is no command.
    function readCommand(text) {
        var comma = text.indexOf(",");
        var verb = (comma < 0 ? text : text.substring(0, comma)).trim().toUpperCase();
        var rest = comma < 0 ? "" : text.substring(comma + 1);
        var start = rest.indexOf("<"), end = rest.lastIndexOf(">");
        var xml = start >= 0 && end > start ? rest.substring(start, end + 1) : "";
        var duration = /^\s*,\s*(\d+)\s*$/.exec(end > start ? rest.substring(end + 1) : "");
        var command = {verb: verb, node: null, seconds: duration ? parseInt(duration[1], 10) : 0, window: 0};
        switch (verb) {
            case "SET":
            case "UPDATE":
            case "DELETE":
                command.node = parseScreen(xml);
                return command.node ? command : null;
            case "DELETEALL":
                return command;
            case "ENLARGEWINDOW":
                command.window = parseInt(rest, 10) || 0;
                return command;
            default:
                return null;
        }
    }

    // Whether the server shows the command without storing it: an UPDATE
    // with windows or a duration (updateWindowConfig, display); an UPDATE of
    // a layout alone (updateLayoutConfig) is stored.
    function unstored(command) {
        return command.verb === "UPDATE" && (command.seconds > 0 || firstChild(command.node, "Windows") !== null);
    }

    function windowMap(screenNode) {
        var map = {};
        windowsOf(screenNode).forEach(function (w) { map[w.id] = w; });
        return map;
    }

    // A stored command applied to the stored screen, as the server stores it.
    function storeCommand(command) {
        var layout = command.node ? command.node.getAttribute("layoutproto") : "";
        switch (command.verb) {
            case "SET":
                if (layout) stored.layout = layout;
                var enlarge = command.node.getAttribute("enlargewindow");
                if (enlarge) stored.enlarged = enlargedIn(enlarge);
                stored.windows = windowMap(command.node);
                break;
            case "UPDATE":
                if (layout) stored.layout = layout;
                stored.enlarged = 0;
                break;
            case "DELETE":
                windowsOf(command.node).forEach(function (w) { delete stored.windows[w.id]; });
                break;
            case "DELETEALL":
                stored.windows = {};
                break;
            case "ENLARGEWINDOW":
                stored.enlarged = command.window;
                break;
        }
    }

    function dropOverlay(entry) {
        if (entry.timer !== null) clearTimeout(entry.timer);
        entry.timer = null;
    }

    // What a stored command, newer than every command shown over the stored
    // screen, takes from them.
    function overrule(command) {
        switch (command.verb) {
            case "SET":
            case "DELETEALL":
                overlay.forEach(dropOverlay);
                overlay = [];
                break;
            case "DELETE":
                windowsOf(command.node).forEach(function (w) {
                    overlay.forEach(function (entry) { delete entry.windows[w.id]; });
                });
                break;
            case "UPDATE":
                overlay.forEach(function (entry) {
                    if (command.node.getAttribute("layoutproto")) entry.layout = "";
                    entry.unenlarge = false;
                });
                break;
            case "ENLARGEWINDOW":
                overlay.forEach(function (entry) { entry.unenlarge = false; });
                break;
        }
    }

    function askIfFilled() {
        // Before the program has filled in the settings the page's first
        // request for the stored screen is still to come.
        if (settingsFilled()) askStored();
    }

    // A timer longer than 2^31 - 1 ms would fire at once.
    function after(seconds, then) {
        return setTimeout(then, Math.min(seconds * 1000, 2147483647));
    }

    function showOver(command) {
        var entry = {windows: windowMap(command.node), layout: command.node.getAttribute("layoutproto") || "",
                     unenlarge: true, timer: null};
        var last = overlay[overlay.length - 1];
        if (command.seconds === 0 && last && last.timer === null) {
            // Two lasting ones in a row are one.
            Object.keys(entry.windows).forEach(function (id) { last.windows[id] = entry.windows[id]; });
            if (entry.layout) last.layout = entry.layout;
            last.unenlarge = true;
            return;
        }
        if (overlay.length >= KEPT_COMMANDS) dropOverlay(overlay.shift());
        overlay.push(entry);
        if (command.seconds > 0) {
            entry.timer = after(command.seconds, function () {
                entry.timer = null;
                overlay = overlay.filter(function (kept) { return kept !== entry; });
                renderSoon();
                askIfFilled();
            });
        }
    }

    function display(data) {
        var command = readCommand(String(data));
        if (!command) return;
        if (unstored(command)) {
            showOver(command);
            renderSoon();
            return;
        }
        storeCommand(command);
        overrule(command);
        // The command is applied again on top of the answer it asks for too.
        var ask = settingsFilled();
        if (ask && sinceAsked === null) sinceAsked = [];
        if (sinceAsked !== null) {
            if (sinceAsked.length >= KEPT_COMMANDS) sinceAsked.shift();
            sinceAsked.push(command);
        }
        renderSoon();
        if (ask) askStored();
        // The server stored a SET with a duration as any other: once it is
        // over the screen shows what is stored then.
        if (command.seconds > 0) after(command.seconds, askIfFilled);
    }

    window.DorivanServer = {MainPage: {display: display}};

    // The library loads in the page's head: the screen is built once the
    // body exists, and the stored windows are asked for once the program has
    // filled in the settings fields (just before it opens its pipe, so the
    // command that started it may come before the answer).
    document.addEventListener("DOMContentLoaded", function () {
        document.documentElement.style.cssText = "height:100%; background:#000";
        document.body.style.cssText = "margin:0; height:100%; overflow:hidden; background:#000";
        wall = document.createElement("div");
        wall.id = "wall";
        wall.style.cssText = "position:fixed; left:0; top:0; right:0; bottom:0";
        document.body.appendChild(wall);
        if (typeof window.firstCommand === "string") display(window.firstCommand);
        var tries = 0;
        (function askOnceFilled() {
            // A command that came first has asked already.
            if (settingsFilled()) return asking === 0 ? askStored() : undefined;
            if (++tries < 600) setTimeout(askOnceFilled, 100);
            else sinceAsked = null;
        })();
    });
})();
