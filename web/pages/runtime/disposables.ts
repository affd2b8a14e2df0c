// What a component or service undoes when it stops: listeners, timers, subscriptions. A listener
// whose registration is still on its way is undone when it arrives after the stop.
export type Dispose = () => void;

export class Disposables {
  private items: Dispose[] = [];
  private done = false;

  get disposed(): boolean {
    return this.done;
  }

  add(dispose: Dispose): void {
    if (this.done) dispose();
    else this.items.push(dispose);
  }

  // Awaits a registration (a listener, say) and keeps its undoing; rejects as the registration does.
  async addLater(registration: Promise<Dispose>): Promise<void> {
    this.add(await registration);
  }

  // Undoes everything, the last added first; a failing undo does not stop the others.
  dispose(): void {
    this.done = true;
    const items = this.items.reverse();
    this.items = [];
    for (const d of items) {
      try {
        d();
      } catch {
        // already gone
      }
    }
  }
}
