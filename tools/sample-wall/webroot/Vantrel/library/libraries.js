// The sample wall's page library. The display program shows its page with
// this file beside it (webroot/Vantrel/library/libraries.js in the program's
// folder) and hands it every command of the wall server through display().
//
// What it does with a screen:
// - The screen's layout ("2x2": columns x rows) cuts the screen into equal
//   cells, numbered left to right, top to bottom from 1; window n goes into
//   cell n. Windows beyond the last cell are not shown. Without a layout of
//   that form, the smallest square grid that holds every window is used.
// - Each window gets one viewer control, made from its Connection element
//   (see CONNECTION_PROPERTIES); its title is the window's Title element, or
//   "Window n". The control connects at once and reconnects after a loss.
// - "SET," replaces the screen's windows, "UPDATE," changes the layout and
//   the windows it names, "DELETE," and "DELETEALL," remove windows,
//   "ENLARGEWINDOW,n" shows window n over the whole screen (0: the layout
//   again). A window whose connection did not change keeps its control and
//   its stream. A duration at the end of a command shows it for that many
//   seconds (a SET or DELETEALL without one ends it sooner); then the
//   screen shows what the server stores again, with the windows of later
//   commands without a duration that the server does not store.
// - The enlargement follows what the server stores: a SET screen's
//   enlargewindow ("1:n") when it has one, none after an UPDATE.
// - The screen shows what the server stores for it, but for the windows of
//   the commands that the server shows without storing them (an UPDATE that
//   carries windows, a command with a duration). The server stores a change
//   before it sends it, but some commands change the stored screen without
//   carrying its windows ("ENLARGEWINDOW,", an UPDATE without windows: a
//   layout, "DELETE,"); and a screen that a SET for other screens leaves
//   without stored windows is not told at all. After each such command the
//   page asks the server for the stored screen again and shows it, with the
//   not stored commands since the last SET or DELETEALL applied on top.
// - When the page starts it asks the wall server for the screen's stored
//   windows (getWindowConfig), so a display program started later, or again,
//   shows its screen without a new command. The command that started the
//   program usually arrives before that answer: every command that comes
//   while the stored screen is asked for is applied again on top of it, so
//   the screen shows the stored windows with those commands applied.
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

    // What the screen should show (wanted) and what it shows (shown).
    var wanted = {layout: null, windows: {}, enlarged: 0};  // windows: id -> {id, title, params, key}
    var shown = {};          // window id -> {element, key, title}
    var revertTimer = null;
    // The commands that came since the stored screen was asked for (from the
    // page's start until the first answer), to be applied again on top of
    // it; null while nothing is asked for. The newest are kept.
    var sinceAsked = [];
    var KEPT_COMMANDS = 256;
    var asking = 0;          // the latest request for the stored screen; an older answer is dropped
    // The commands since the last SET or DELETEALL from the first one whose
    // windows the server does not store, as {text, timed}; applied again on
    // top of every stored screen the page is given. The newest are kept.
    var notStored = [];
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

    // SET (replace: every window goes first) and UPDATE (merge) of a Screen.
    // As the server stores them: a SET takes the screen's enlargement when
    // it names one, an UPDATE ends it.
    function applyScreen(screenNode, replace) {
        var layout = screenNode.getAttribute("layoutproto");
        if (layout && parseGrid(layout)) wanted.layout = layout;
        var enlarge = screenNode.getAttribute("enlargewindow");
        if (!replace) wanted.enlarged = 0;
        else if (enlarge) wanted.enlarged = enlargedIn(enlarge);
        if (replace) wanted.windows = {};
        windowsOf(screenNode).forEach(function (w) { wanted.windows[w.id] = w; });
    }

    // The screen as the server stores it, in place of everything wanted.
    function applyStored(screenNode) {
        var layout = screenNode.getAttribute("layoutproto");
        wanted.layout = parseGrid(layout) ? layout : null;
        wanted.enlarged = enlargedIn(screenNode.getAttribute("enlargewindow"));
        wanted.windows = {};
        windowsOf(screenNode).forEach(function (w) { wanted.windows[w.id] = w; });
    }

    function parseGrid(layout) {
        var m = /^\s*(\d+)\s*[xX]\s*(\d+)\s*$/.exec(layout || "");
        if (!m) return null;
        var columns = parseInt(m[1], 10), rows = parseInt(m[2], 10);
        if (columns < 1 || rows < 1 || columns > LARGEST_GRID || rows > LARGEST_GRID) return null;
        return {columns: columns, rows: rows};
    }

    function currentGrid() {
        var grid = parseGrid(wanted.layout);
        if (grid) return grid;
        var highest = 1;
        Object.keys(wanted.windows).forEach(function (id) { highest = Math.max(highest, Number(id)); });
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

    // Makes the page show what is wanted.
    function render() {
        if (!wall) return;
        var grid = currentGrid();
        var cells = grid.columns * grid.rows;
        var fits = function (w) { return w && w.key && w.id <= cells; };
        Object.keys(shown).forEach(function (id) {
            if (!fits(wanted.windows[id]) || wanted.windows[id].key !== shown[id].key) remove(id);
        });
        Object.keys(wanted.windows).forEach(function (id) {
            var w = wanted.windows[id];
            if (!fits(w)) return;
            var entry = shown[id] || create(w);
            if (entry.title === w.title) return;
            try {
                setTitle(entry, w.title);
            } catch (e) {
                // Reported when it was made.
            }
        });
        var enlarged = wanted.enlarged > 0 && shown[wanted.enlarged] ? wanted.enlarged : 0;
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

    function field(id) {
        var element = document.getElementById(id);
        return element ? String(element.value || "").trim() : "";
    }

    function settingsFilled() {
        return field("SERVER_PORT") !== "" && field("SCREEN_ID") !== "";
    }

    // Shows the screen as the wall server stores it, with the commands it
    // does not store and those that come meanwhile applied on top. `afresh`
    // (a duration is over): the commands with a duration are over.
    function showStored(afresh) {
        var host = field("SERVER_HOST"), port = field("SERVER_PORT"), screenId = field("SCREEN_ID");
        if (!host || !port || port === "0" || !screenId) {
            sinceAsked = null;
            return;
        }
        if (host.indexOf(":") >= 0 && host.charAt(0) !== "[") host = "[" + host + "]";
        if (afresh) notStored = notStored.filter(function (kept) { return !kept.timed; });
        if (afresh || sinceAsked === null) sinceAsked = [];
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
            // No answer: the screen stays as the commands made it.
            if (!screenNode) return;
            applyStored(screenNode);
            // Commands in both lists are applied twice, in their order:
            // each sets what it names, so the result is the same.
            notStored.forEach(function (kept) { applyCommand(kept.text); });
            since.forEach(applyCommand);
            render();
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

    // A command's change to what is wanted: {verb, seconds (its duration,
    // 0 for none), windows (whether it carries a Windows element)}, or null
    // for a text that is no command.
    function applyCommand(text) {
        var comma = text.indexOf(",");
        var verb = (comma < 0 ? text : text.substring(0, comma)).trim().toUpperCase();
        var rest = comma < 0 ? "" : text.substring(comma + 1);
        var start = rest.indexOf("<"), end = rest.lastIndexOf(">");
        var xml = start >= 0 && end > start ? rest.substring(start, end + 1) : "";
        var duration = /^\s*,\s*(\d+)\s*$/.exec(end > start ? rest.substring(end + 1) : "");
        var node = null;
        switch (verb) {
            case "SET":
            case "UPDATE":
                node = parseScreen(xml);
                if (!node) return null;
                applyScreen(node, verb === "SET");
                break;
            case "DELETE":
                node = parseScreen(xml);
                if (!node) return null;
                windowsOf(node).forEach(function (w) { delete wanted.windows[w.id]; });
                break;
            case "DELETEALL":
                wanted.windows = {};
                break;
            case "ENLARGEWINDOW":
                wanted.enlarged = parseInt(rest, 10) || 0;
                break;
            default:
                return null;
        }
        return {verb: verb, seconds: duration ? parseInt(duration[1], 10) : 0,
                windows: node !== null && firstChild(node, "Windows") !== null};
    }

    // Whether a command replaces every window the screen shows.
    function replacesAll(command) {
        return command.seconds === 0 && (command.verb === "SET" || command.verb === "DELETEALL");
    }

    // Keeps a command for the stored screens to come; true when it changed
    // what the server stores without carrying the screen's windows, so that
    // the screen is to be asked for again.
    function keep(text, command) {
        var timed = command.seconds > 0;
        if (replacesAll(command)) {
            notStored = [];
            return false;
        }
        if (timed || (command.verb === "UPDATE" && command.windows) || notStored.length) {
            if (notStored.length >= KEPT_COMMANDS) notStored.shift();
            notStored.push({text: text, timed: timed});
        }
        return !timed && (command.verb === "ENLARGEWINDOW" || command.verb === "DELETE" ||
                          (command.verb === "UPDATE" && !command.windows));
    }

    function display(data) {
        var text = String(data);
        var command = applyCommand(text);
        if (!command) return;
        var seconds = command.seconds;
        // A duration goes on through later commands without one, but for
        // those that replace every window; a later duration takes its place
        // and, when it is over, ends both.
        if (revertTimer !== null && (command.seconds > 0 || replacesAll(command))) {
            clearTimeout(revertTimer);
            revertTimer = null;
        }
        // Before the program has filled in the settings the page's first
        // request for the stored screen is still to come.
        var askAgain = keep(text, command) && settingsFilled();
        if (askAgain && sinceAsked === null) sinceAsked = [];
        if (sinceAsked !== null) {
            if (sinceAsked.length >= KEPT_COMMANDS) sinceAsked.shift();
            sinceAsked.push(text);
        }
        render();
        if (askAgain) showStored(false);
        // A timer longer than 2^31 - 1 ms would fire at once.
        if (seconds > 0) revertTimer = setTimeout(function () { revertTimer = null; showStored(true); },
                                                  Math.min(seconds * 1000, 2147483647));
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
            if (settingsFilled()) return showStored(false);
            if (++tries < 600) setTimeout(askOnceFilled, 100);
            else sinceAsked = null;
        })();
    });
})();
