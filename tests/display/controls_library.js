// Test stand-in for a deployment's script library, placed where the display
// page loads its library: it lays out one viewer control per window of a
// screen command, scripts the controls by name, records their events and
// what it read to the test's recorder (TEST_RECORDER, set before this file),
// and follows the test's own commands (MOVE, STYLE, REMOVE, LAST, FRAME,
// UTILITY).
(function () {
    "use strict";
    var VIEWER = "clsid:B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5";
    var UTILITY = "clsid:1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4";
    var seq = 0;

    function record(entry) {
        seq += 1;
        entry.seq = seq;
        fetch(TEST_RECORDER, {method: "POST", mode: "no-cors", body: JSON.stringify(entry)});
    }
    window.recordEvent = function (via, cam, values) {
        record({kind: "event", via: via, cam: cam, args: Array.prototype.slice.call(values)});
    };

    // The library loads in the page's head, before its body exists.
    document.addEventListener("DOMContentLoaded", function () {
        document.body.style.cssText = "margin:0; background:#7f3f1f; overflow:hidden";
    });

    function box(element, x, y, w, h) {
        element.style.position = "absolute";
        element.style.left = x + "px";
        element.style.top = y + "px";
        element.style.width = w + "px";
        element.style.height = h + "px";
    }

    // One window of a screen command: its connection's children become the
    // control's params. The first window is written as markup (with a
    // <script for> handler), the others are built element by element.
    function addCamera(index, windowNode) {
        var id = "cam" + windowNode.getAttribute("id");
        var connection = windowNode.getElementsByTagName("Connection")[0];
        function text(name) {
            var node = connection.getElementsByTagName(name)[0];
            return node ? node.textContent : "";
        }
        var rtsp = connection.getAttribute("type") === "cms:rtsp";
        var params = [["MediaType", rtsp ? "7" : "8"], ["MediaSource", text("HostName")], ["URI", text("URI")],
                      [rtsp ? "RTSPPort" : "HttpPort", text(rtsp ? "RTSPPort" : "HTTPPort")], ["AutoReconnect", "0"]];
        var element;
        if (index === 0) {
            var holder = document.createElement("div");
            var markup = '<object id="' + id + '" classid="' + VIEWER + '">';
            params.forEach(function (p) { markup += '<param name="' + p[0] + '" value="' + p[1] + '">'; });
            markup += '</object><script for="' + id + '" event="OnConnect(nID, nOK)">' +
                      'recordEvent("for", "' + id + '", arguments);</' + 'script>';
            holder.innerHTML = markup;
            while (holder.firstChild) document.body.appendChild(holder.firstChild);
            element = document.getElementById(id);
        } else {
            element = document.createElement("object");
            element.id = id;
            element.setAttribute("classid", VIEWER);
            params.forEach(function (p) {
                var param = document.createElement("param");
                param.setAttribute("name", p[0]);
                param.setAttribute("value", p[1]);
                element.appendChild(param);
            });
            document.body.appendChild(element);
        }
        box(element, 40 + index * 400, 40, 320, 240);
        element.attachEvent("OnConnect", function (nID, nOK) { recordEvent("attachEvent", id, arguments); });
        var detached = function () { recordEvent("detached", id, arguments); };
        element.attachEvent("OnConnect", detached);
        element.detachEvent("OnConnect", detached);
        element.addEventListener("OnConnect", function (nID, nOK) { recordEvent("addEventListener", id, arguments); });

        // Written, then read back in other cases: the names carry no case.
        element.ID = Number(windowNode.getAttribute("id"));
        element.titlebartext = "Camera " + windowNode.getAttribute("id");
        var read = {kind: "props", cam: id, domId: element.id, ID: element.Id,
                    title: element.TitleBarText, mediaType: element.MEDIATYPE, uri: element.uri};
        try {
            element.Connect("not a number");
            read.threw = null;
        } catch (e) {
            read.threw = String(e.message);
            read.number = e.number;
        }
        read.connect = element.Connect(1);
        record(read);
    }

    function layout(xml) {
        var doc = new DOMParser().parseFromString(xml, "text/xml");
        var windows = doc.getElementsByTagName("Window");
        for (var i = 0; i < windows.length; ++i) addCamera(i, windows[i]);
        record({kind: "laid out", count: windows.length});
    }

    function testCommand(data) {
        var parts = data.split(",");
        var element = document.getElementById(parts[1]);
        switch (parts[0]) {
            case "MOVE":
                box(element, +parts[2], +parts[3], +parts[4], +parts[5]);
                break;
            case "STYLE":
                element.style[parts[2]] = parts[3];
                break;
            case "REMOVE":
                element.parentNode.removeChild(element);
                break;
            case "LAST":
                document.body.appendChild(element);
                break;
            case "FRAME":
                var frame = document.createElement("iframe");
                frame.src = data.substring(6);
                frame.style.cssText = "position:absolute; left:40px; top:400px; width:320px; height:240px; border:0";
                document.body.appendChild(frame);
                break;
            case "HIDDEN":
                // Controls in elements that take no room, each made in a task
                // of its own (so each costs an exchange of its own).
                var left = +parts[1];
                (function makeOne() {
                    if (left-- <= 0) {
                        record({kind: "done", command: "HIDDEN"});
                        return;
                    }
                    var hidden = document.createElement("object");
                    hidden.setAttribute("classid", VIEWER);
                    hidden.style.display = "none";
                    document.body.appendChild(hidden);
                    setTimeout(makeOne, 50);
                })();
                return true;
            case "UTILITY":
                var utility = document.createElement("object");
                utility.setAttribute("classid", UTILITY);
                document.body.appendChild(utility);
                var folder = data.substring(8);
                record({kind: "utility", there: utility.CheckFolderPath(folder),
                        missing: utility.checkfolderpath(folder + "/missing"), remembered: typeof utility.GetFolderPath});
                break;
            default:
                return false;
        }
        record({kind: "done", command: parts[0]});
        return true;
    }

    window.DorivanServer = {MainPage: {display: function (data) {
        if (data.indexOf("SET,") === 0 || data.indexOf("UPDATE,") === 0) {
            var start = data.indexOf("<"), end = data.lastIndexOf(">");
            layout(data.substring(start, end + 1));
        } else {
            testCommand(data);
        }
    }}};
})();
